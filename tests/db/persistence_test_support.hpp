#pragma once
// Helpers of the persistence-service tests: an application handle with a state store, file
// damage, and raw writes that bypass the pool.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "db_test_support.hpp"
#include "framework/app_core.hpp"
#include "framework/app_handle.hpp"
#include "headless/eventually.hpp"

namespace vantrel::db_utils::testing {

inline framework::AppHandle make_app() { return framework::AppHandle(std::make_shared<framework::detail::AppCore>()); }

// Overwrites `count` bytes at the start of page `page` (1-based, 4096-byte pages) with 0xFF.
inline void damage_page(const fs::path& file, long long page, std::size_t count = 64) {
  FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>((page - 1) * 4096), SEEK_SET);
  std::string junk(count, '\xFF');
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
}

inline void set_age(const fs::path& file, std::chrono::seconds age) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// Rows in a table of their own, enough for several pages; returns its root page.
inline long long fill_table(const DbPoolPtr& pool, const std::string& tag, int rows = 400) {
  exec(pool, "CREATE TABLE IF NOT EXISTS filler (tag TEXT, body TEXT)");
  exec(pool, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " + std::to_string(rows) +
                 ") INSERT INTO filler SELECT '" + tag + "', hex(randomblob(200)) FROM c");
  return query_int(pool, "SELECT rootpage FROM sqlite_master WHERE name = 'filler'");
}

}  // namespace vantrel::db_utils::testing
