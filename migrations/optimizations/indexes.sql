-- Lookup and ordering indexes that older databases may lack. The job metadata indexes are left
-- out: building them evaluates json_extract over every stored row.
CREATE INDEX IF NOT EXISTS idx_sessions_created_at ON sessions(created_at);
CREATE INDEX IF NOT EXISTS idx_sessions_name ON sessions(name);
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at);
CREATE INDEX IF NOT EXISTS idx_background_jobs_created_at ON background_jobs(created_at);
CREATE INDEX IF NOT EXISTS idx_background_jobs_updated_at ON background_jobs(updated_at);
CREATE INDEX IF NOT EXISTS idx_background_jobs_composite ON background_jobs(session_id, status, task_type)
  WHERE is_finalized = 0;
CREATE INDEX IF NOT EXISTS idx_key_value_store_updated_at ON key_value_store(updated_at);
CREATE INDEX IF NOT EXISTS idx_project_system_prompts_composite
  ON project_system_prompts(project_hash, task_type, updated_at);
