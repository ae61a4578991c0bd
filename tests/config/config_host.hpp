/*
 * Lets a test drive the program's configuration code through commands or an application handle
 * while it controls what surrounds that code: server replies, cache entries and stored settings.
 * The cache, state and client slot are shared pointers given to the application and kept here, so
 * a test changes the same objects the commands read. Construction follows dependencies: token and
 * state first, then the optional database, since its pool decides what is registered, then the
 * application, and last the client. Settings are reached through separate connections to the
 * database file, not through the pool. Teardown releases the application and pool before deleting
 * the directory.
 */
#pragma once
// A headless application with the configuration cache, AppState, a real ServerProxyClient for
// the fake server in its client slot, an optional database, and the command table.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_config/config_cache.hpp"
#include "api_clients/client_slots.hpp"
#include "api_clients/server_error.hpp"
#include "app_state/app_state.hpp"
#include "commands/command_table.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "headless/key_value_db.hpp"
#include "headless/own_connection.hpp"
#include "headless/process_guards.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::config_test {

using Json = nlohmann::json;

// A configuration that passes every check: two providers, video_analysis and text_improvement.
inline Json valid_config() {
  // Models differ in id and name alone; their provider fields are the same placeholder and don't
  // match the codes of the enclosing providers.
  auto model = [](std::string id, std::string name) {
    return Json{{"id", id},           {"name", name},         {"provider", "p"},
                {"providerName", "P"}, {"description", nullptr}, {"contextWindow", 128000},
                {"priceInputPerMillion", "1"}, {"priceOutputPerMillion", "2"}};
  };
  // Tests change parts by position, for example providers[1].models[1] is openai/o3, so the order
  // matters. Each task's model must also be listed under a provider, or the integrity check treats
  // the configuration as damaged.
  return Json{
      {"tasks",
       {{"video_analysis", {{"model", "google/gemini"}, {"maxTokens", 4096}, {"temperature", 0.7}}},
        {"text_improvement", {{"model", "openai/gpt-4o"}, {"maxTokens", 1000}, {"temperature", 0.3}}}}},
      {"providers",
       Json::array({Json{{"provider", {{"code", "google"}, {"name", "Google"}}},
                         {"models", Json::array({model("google/gemini", "Gemini")})}},
                    Json{{"provider", {{"code", "openai"}, {"name", "OpenAI"}}},
                         {"models", Json::array({model("openai/gpt-4o", "GPT-4o"), model("openai/o3", "o3")})}}})},
      {"maxConcurrentJobs", 4},
      {"codexCli", nullptr}};
}

struct HostOptions {
  // When false, fetch_runtime_ai_config answers INITIALIZATION_ERROR until the test calls
  // fill_slot() itself.
  bool fill_slot = true;
  // When false, pool stays null and db_path empty, so setting() and set_setting() can't be used
  // and model settings don't resolve.
  bool with_database = false;
};

class ConfigHost {
 public:
  explicit ConfigHost(HostOptions options = {}) {
    tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
    // The token is made to expire 3600 seconds from now, well beyond the length of a test.
    runtime::block_on(tokens->set(fake_server::make_jwt(fake_server::unix_now() + 3600)));
    app_state = std::make_shared<app_state::AppState>(
        std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
    app_state->set_server_url(server.base_url());
    if (options.with_database) open_database();

    framework::Builder builder;
    builder.manage(cache);
    builder.manage(app_state);
    builder.manage(slot);
    if (pool) {
      builder.manage(pool);
      builder.manage(std::make_shared<db_utils::SettingsRepository>(pool));
    }
    // EXPECT rather than ASSERT: gtest's fatal assertions return from the function, which a
    // constructor doesn't allow. A failure is recorded and construction goes on.
    EXPECT_TRUE(install_command_table(builder));
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder));
    EXPECT_TRUE(app->ready());
    if (options.fill_slot) fill_slot();
  }

  void fill_slot() {
    auth::RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = app_state->client();
    // The lambda captures this shared pointer instead of the host, and asks for the URL at each
    // call, so a later set_server_url() takes effect.
    auto state = app_state;
    ctx.server_url = [state] { return state->get_server_url(); };
    auto client = std::make_shared<api_clients::ServerProxyClient>(server.base_url(), ctx);
    runtime::block_on(slot->replace(client));
  }

  framework::AppHandle handle() const { return app->handle(); }

  // The cached value under a key, or null.
  Json cached(std::string_view key = kRuntimeConfig) {
    auto guard = cache->lock();
    // A string equals no configuration object, so a comparison against a poisoned cache fails with
    // a readable value.
    if (!guard) return "poisoned";
    auto it = guard->map().find(std::string(key));
    return it == guard->map().end() ? Json() : it->second;
  }
  void put(std::string_view key, Json value) {
    auto guard = cache->lock();
    // On failure this returns from put() alone; the calling test runs on with the cache unchanged.
    ASSERT_TRUE(guard);
    // An existing entry is overwritten and nothing is validated, which lets tests plant broken
    // configurations.
    guard->map()[std::string(key)] = std::move(value);
  }
  void serve_config(const Json& config, int status = 200) {
    // The reply is the text of config at this moment; changing the object afterwards needs another
    // call.
    server.set_fixed("GET", "/api/config/desktop-runtime-config", fake_server::Reply::json(status, config.dump()));
  }

  // The test's own reads and writes of a setting wait for a write the program is making.
  std::optional<std::string> setting(const std::string& key) {
    SQLite::Database d = test_support::own_connection(db_path, SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT value FROM key_value_store WHERE key = ?");
    q.bind(1, key);
    // No row gives nullopt, which keeps a deleted setting distinct from one stored as an empty
    // string.
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }
  void set_setting(const std::string& key, const std::string& value) {
    test_support::write_key_value(db_path, key, value);  // waits for the program's writes
  }

  static constexpr std::string_view kRuntimeConfig = "runtime_ai_config";

  fake_server::FakeServer server;
  std::shared_ptr<auth::TokenManager> tokens;
  std::shared_ptr<app_state::AppState> app_state;
  std::shared_ptr<ai_config::ConfigCache> cache = std::make_shared<ai_config::ConfigCache>();
  std::shared_ptr<api_clients::ServerProxyClientSlot> slot = std::make_shared<api_clients::ServerProxyClientSlot>();
  std::filesystem::path dir;
  std::filesystem::path db_path;
  db_utils::DbPoolPtr pool;
  std::unique_ptr<test_support::HeadlessApp> app;

  // The application was given the pool as well, so both owners let go of it before the directory
  // with the database file is removed.
  ~ConfigHost() {
    app.reset();
    pool.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

 private:
  void open_database() {
    test_support::KeyValueDb db;
    test_support::open_key_value_db("vantrel-config-", db);
    dir = db.dir;
    db_path = db.db_path;
    pool = db.pool;
  }
};

}  // namespace vantrel::config_test
