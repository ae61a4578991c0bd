#pragma once
// A settings database for a test: a fresh folder under the temporary folder holding only the
// key/value table, and a pool over it. The caller removes the folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "db_utils/pool.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::test_support {

struct KeyValueDb {
  std::filesystem::path dir;
  std::filesystem::path db_path;
  db_utils::DbPoolPtr pool;
};

// The folder is named "<prefix><pid>-<n>"; a failure to open the pool fails the test.
inline void open_key_value_db(std::string_view prefix, KeyValueDb& out) {
  static std::atomic<int> counter{0};
  out.dir = std::filesystem::temp_directory_path() /
            (std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(out.dir);
  std::filesystem::create_directories(out.dir);
  out.db_path = out.dir / "app.db";
  {
    SQLite::Database d(out.db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d.exec("CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER NOT NULL)");
  }
  db_utils::PoolOptions opts;
  opts.path = out.db_path;
  auto opened = runtime::block_on(db_utils::DbPool::open(opts));
  ASSERT_TRUE(opened) << opened.error().display();
  out.pool = *opened;
}

}  // namespace vantrel::test_support
