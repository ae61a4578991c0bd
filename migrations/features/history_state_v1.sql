-- History state tracking: the current position of a session in its task and file histories.
-- Runs only while sessions.task_history_current_index is missing.
ALTER TABLE sessions ADD COLUMN task_history_current_index INTEGER DEFAULT 0;
ALTER TABLE sessions ADD COLUMN file_history_current_index INTEGER DEFAULT 0;
