-- Version counters of a session's task and file histories, used to synchronise them.
-- Runs only while sessions.task_history_version is missing.
ALTER TABLE sessions ADD COLUMN task_history_version INTEGER DEFAULT 1;
ALTER TABLE sessions ADD COLUMN file_history_version INTEGER DEFAULT 1;
