#pragma once
// Helpers of the database tests: temporary folders, running tasks, opening pools on real files.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "db_utils/database_startup.hpp"
#include "db_utils/pool.hpp"
#include "runtime/runtime.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::db_utils::testing {

namespace fs = std::filesystem;


template <typename T>
T run(runtime::Task<T> task) {
  return runtime::block_on(std::move(task));
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A pool over `file`, creating an empty database file first when it is missing.
inline DbPoolPtr open_pool(const fs::path& file, PoolOptions options = {}) {
  if (!fs::exists(file)) SQLite::Database created(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  options.path = file;
  auto pool = run(DbPool::open(options));
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().display());
  return pool ? *pool : nullptr;
}

// A database created by the start-up with the built-in schema.
inline DatabaseServices fresh_database(const fs::path& dir) {
  DatabaseStartOptions options;
  options.data_dir = dir;
  auto services = run(initialize_database_light(options));
  EXPECT_TRUE(services.has_value()) << (services ? "" : services.error().display());
  return services ? std::move(*services) : DatabaseServices{};
}

// Runs SQL (no parameters) and returns the first column of the first row as text ("" for no
// row or NULL).
inline std::string query_text(const DbPoolPtr& pool, std::string sql) {
  auto r = run(pool->with_connection([sql](SQLite::Database& db) -> Result<std::string> {
    SQLite::Statement q(db, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::string();
    return q.getColumn(0).getString();
  }));
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
  return r ? *r : std::string();
}

inline long long query_int(const DbPoolPtr& pool, std::string sql) {
  auto r = run(pool->with_connection([sql](SQLite::Database& db) -> Result<long long> {
    SQLite::Statement q(db, sql);
    if (!q.executeStep()) return -1LL;
    return static_cast<long long>(q.getColumn(0).getInt64());
  }));
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
  return r ? *r : -1;
}

inline void exec(const DbPoolPtr& pool, std::string sql) {
  auto r = run(pool->with_connection([sql](SQLite::Database& db) -> Status {
    db.exec(sql);
    return {};
  }));
  ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
}

// The source tree's folder (db_test_support.cpp: the only file whose compile differs between
// clones, so the compiler cache serves every other one).
fs::path source_tree();

// The migrations/ folder of the source tree as a resource directory.
ResourceLocator source_resources();

}  // namespace vantrel::db_utils::testing
