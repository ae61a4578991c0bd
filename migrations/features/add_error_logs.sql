-- Adds the error log table and its indexes to databases made before the error log existed.
CREATE TABLE IF NOT EXISTS error_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  level TEXT NOT NULL DEFAULT 'ERROR' CHECK (level IN ('ERROR','WARN','INFO','DEBUG')),
  error_type TEXT,
  message TEXT NOT NULL,
  context TEXT,
  stack TEXT,
  metadata TEXT,
  app_version TEXT,
  platform TEXT
);

CREATE INDEX IF NOT EXISTS idx_error_logs_timestamp ON error_logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_error_logs_type ON error_logs(error_type) WHERE error_type IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_error_logs_version_level ON error_logs(app_version, level)
  WHERE app_version IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_error_logs_platform ON error_logs(platform, error_type)
  WHERE platform IS NOT NULL;
