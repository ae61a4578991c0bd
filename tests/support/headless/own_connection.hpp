#pragma once
// A test's own connection to a database that the program's pool has open. It waits on a lock for
// the pool's busy time-out, as the program's connections do, so a test's read or write never
// fails with "database is locked" because the program is writing at that moment.

#include <SQLiteCpp/Database.h>

#include <filesystem>

#include "db_utils/pool.hpp"

namespace vantrel::test_support {

inline SQLite::Database own_connection(const std::filesystem::path& path, int flags = SQLite::OPEN_READWRITE) {
  return SQLite::Database(path.string(), flags, static_cast<int>(db_utils::PoolOptions{}.busy_timeout.count()));
}

}  // namespace vantrel::test_support
