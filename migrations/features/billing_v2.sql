-- Two-phase billing: the server request id and the finalisation flag of a job are looked up
-- through these indexes. Every 1.x schema already carries the billing columns, so this script
-- only makes sure their indexes exist.
CREATE INDEX IF NOT EXISTS idx_background_jobs_request_id ON background_jobs(server_request_id)
  WHERE server_request_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_background_jobs_finalized ON background_jobs(is_finalized)
  WHERE is_finalized = 0;
CREATE INDEX IF NOT EXISTS idx_background_jobs_server_request ON background_jobs(server_request_id, status)
  WHERE server_request_id IS NOT NULL;
