#pragma once
// Shared pieces of the billing suites: a signed-in token store, a BillingClient and ConsentClient
// for the fake server, a settings database, and a headless application with the whole command
// table and the clients registered as the server change registers them.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "billing/billing_registration.hpp"
#include "commands/command_table.hpp"
#include "db_utils/pool.hpp"
#include "db_utils/settings_repository.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "headless/own_connection.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"
#include "headless/scoped_env.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::billing_test {

using Json = nlohmann::json;
using fake_server::Reply;

using vantrel::test_support::ScopedEnv;


// The settings table in a database file of its own.
class SettingsDb {
 public:
  SettingsDb() {
    path_ = (dir_.path() / "app.db").string();
    SQLite::Database(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
        .exec(
            "CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER NOT NULL);");
    db_utils::PoolOptions opts;
    opts.path = path_;
    auto pool = runtime::block_on(db_utils::DbPool::open(opts));
    EXPECT_TRUE(pool) << pool.error().display();
    if (pool) pool_ = *pool;
  }
  ~SettingsDb() { pool_.reset(); }
  std::shared_ptr<db_utils::SettingsRepository> repository() const {
    return std::make_shared<db_utils::SettingsRepository>(pool_);
  }
  void set(const std::string& key, const std::string& value) const {
    test_support::write_key_value(path_, key, value);  // waits for the program's writes
  }

 private:
  test_support::TempFolder dir_;
  std::string path_;
  db_utils::DbPoolPtr pool_;
};

// The token store and the refresh context of one signed-in user; the refresh goes to `server`.
struct Session {
  std::shared_ptr<auth::TokenManager> tokens =
      std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  std::shared_ptr<app_state::AppState> app_state = std::make_shared<app_state::AppState>(
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));

  explicit Session(const std::string& server_url,
                   std::optional<std::string> token = fake_server::make_jwt(fake_server::unix_now() + 3600)) {
    app_state->set_server_url(server_url);
    runtime::block_on(tokens->set(std::move(token)));
  }
  auth::RefreshContext context() const {
    auth::RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = app_state->client();
    auto state = app_state;
    ctx.server_url = [state] { return state->get_server_url(); };
    return ctx;
  }
  std::shared_ptr<api_clients::BillingClient> billing(const std::string& url) const {
    return std::make_shared<api_clients::BillingClient>(url, context());
  }
  std::shared_ptr<api_clients::ConsentClient> consent(const std::string& url) const {
    return std::make_shared<api_clients::ConsentClient>(url, context());
  }
};

struct HostOptions {
  bool register_clients = true;  // false: as before the first server change
  bool with_settings = false;
};

// A headless application with the command table, the consent slot and the clients of `server`.
class BillingHost {
 public:
  explicit BillingHost(HostOptions options = {},
                       const std::function<void(framework::Builder&)>& setup = nullptr)
      : session(server.base_url()) {
    framework::Builder builder;
    builder.manage(session.app_state);
    builder.manage(session.tokens);
    builder.manage(consent_slot);
    if (options.with_settings) {
      settings = std::make_unique<SettingsDb>();
      builder.manage(settings->repository());
    }
    if (setup) setup(builder);
    auto installed = install_command_table(builder);
    EXPECT_TRUE(installed) << installed.error().display();
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder));
    EXPECT_TRUE(app->ready());
    if (options.register_clients) change_server(server.base_url());
  }

  // What a server change does for these clients: new clients in the slot and the state store.
  void change_server(const std::string& url) {
    api_clients::ClientSet set;
    set.billing = session.billing(url);
    set.consent = session.consent(url);
    runtime::block_on(consent_slot->replace(set.consent));
    billing::register_billing_clients(app->handle(), set);
  }

  test_support::InvokeResult invoke(std::string_view name, Json args = Json::object()) {
    auto r = app->invoke(name, std::move(args));
    EXPECT_TRUE(r.answered) << name;
    return r;
  }

  fake_server::FakeServer server;
  Session session;
  std::shared_ptr<api_clients::ConsentClientSlot> consent_slot =
      std::make_shared<api_clients::ConsentClientSlot>();
  std::unique_ptr<SettingsDb> settings;
  std::unique_ptr<test_support::HeadlessApp> app;
};

// The one request to `path` (fails the test when there is not exactly one).
inline fake_server::RecordedRequest only_request(const fake_server::FakeServer& server,
                                                 std::string_view path) {
  auto all = server.requests(path);
  EXPECT_EQ(all.size(), 1u) << path;
  return all.empty() ? fake_server::RecordedRequest{} : all.front();
}

}  // namespace vantrel::billing_test
