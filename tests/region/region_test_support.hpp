#pragma once
// Shared pieces of the region suites: a scaled runtime clock, an address nobody listens on, a
// temporary settings database and a headless application with the whole command table.

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "commands/command_table.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "headless/own_connection.hpp"
#include "region/region_settings.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::region_test {

// A loopback base URL whose port refuses connections.
inline std::string closed_base_url() {
  fake_server::FakeServer gone;
  std::string url = gone.base_url();
  gone.stop();
  return url;
}

// Detection and region-list addresses on fake servers.
inline region::RegionSettings settings_for(const std::string& geo_base, const std::string& trace_base,
                                           const std::string& us_base, const std::string& eu_base) {
  region::RegionSettings s;
  s.geo_url = geo_base + "/api/geo";
  s.trace_url = trace_base + "/cdn-cgi/trace";
  s.us_server_url = us_base;
  s.eu_server_url = eu_base;
  return s;
}

// A settings database in a temporary folder, removed at the end.
class SettingsDb {
 public:
  SettingsDb() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vantrel-region-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "app.db").string();
    {
      SQLite::Database d(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      d.exec("CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER NOT NULL);");
    }
    db_utils::PoolOptions opts;
    opts.path = path_;
    auto pool = runtime::block_on(db_utils::DbPool::open(opts));
    EXPECT_TRUE(pool) << pool.error().display();
    if (pool) pool_ = *pool;
  }
  ~SettingsDb() {
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<db_utils::SettingsRepository> repository() const {
    return std::make_shared<db_utils::SettingsRepository>(pool_);
  }
  // Runs SQL on a connection of its own (waiting for the program's writes, as stored() does).
  void exec(const std::string& sql) const { test_support::own_connection(path_).exec(sql); }
  // The stored value of a key, or "<none>".
  std::string stored(const std::string& key) const {
    SQLite::Database d = test_support::own_connection(path_, SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT value FROM key_value_store WHERE key = ?");
    q.bind(1, key);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  db_utils::DbPoolPtr pool_;
};

// A headless application serving the program's whole command table; `setup` registers state.
class CommandHost {
 public:
  explicit CommandHost(const std::function<void(framework::Builder&)>& setup) {
    framework::Builder builder;
    setup(builder);
    auto installed = install_command_table(builder);
    EXPECT_TRUE(installed) << installed.error().display();
    app_ = std::make_unique<test_support::HeadlessApp>(std::move(builder));
    EXPECT_TRUE(app_->ready());
  }
  test_support::InvokeResult invoke(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto r = app_->invoke(name, std::move(args));
    EXPECT_TRUE(r.answered) << name;
    return r;
  }
  test_support::HeadlessApp& app() { return *app_; }
  framework::AppHandle handle() const { return app_->handle(); }

 private:
  std::unique_ptr<test_support::HeadlessApp> app_;
};

}  // namespace vantrel::region_test
