#pragma once
// A test's own connection to a database that the program's pool has open. It waits on a lock for
// the pool's busy time-out, as the program's connections do, so a test's read or write never
// fails with "database is locked" because the program is writing at that moment.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <string>

#include "db_utils/pool.hpp"

namespace vantrel::test_support {

inline SQLite::Database own_connection(const std::filesystem::path& path, int flags = SQLite::OPEN_READWRITE) {
  return SQLite::Database(path.string(), flags, static_cast<int>(db_utils::PoolOptions{}.busy_timeout.count()));
}

// Writes a key of the settings table (key_value_store) as another process would, on a connection
// of the test's own.
inline void write_key_value(const std::filesystem::path& path, const std::string& key, const std::string& value) {
  SQLite::Database d = own_connection(path);
  SQLite::Statement q(d, "INSERT OR REPLACE INTO key_value_store (key, value, updated_at) VALUES (?, ?, 0)");
  q.bind(1, key);
  q.bind(2, value);
  q.exec();
}

}  // namespace vantrel::test_support
