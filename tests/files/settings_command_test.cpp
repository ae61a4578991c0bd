#include <gtest/gtest.h>

#include <filesystem>

#include <SQLiteCpp/Database.h>

#include "app_state/app_state.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "dispatch.hpp"
#include "headless/own_connection.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "runtime/runtime.hpp"
#include "temp_tree.hpp"

using namespace vantrel;
using test::Answer;
using test::TempTree;
using Json = nlohmann::json;

namespace {

// Settings, onboarding, panes and the client error log against a real database file.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    db = tree.path("app.db");
    {
      SQLite::Database d(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      d.exec("CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER NOT NULL);"
             "CREATE TABLE error_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL DEFAULT "
             "(strftime('%s','now')), level TEXT NOT NULL DEFAULT 'ERROR' CHECK (level IN ('ERROR','WARN','INFO','DEBUG')),"
             " error_type TEXT, message TEXT NOT NULL, context TEXT, stack TEXT, metadata TEXT, app_version TEXT, "
             "platform TEXT);");
    }
    db_utils::PoolOptions opts;
    opts.path = db;
    auto pool = runtime::block_on(db_utils::DbPool::open(opts));
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    start(true);
  }
  void start(bool with_repositories) {
    host.reset();
    app_state = std::make_shared<app_state::AppState>(nullptr);
    host = std::make_unique<test::FileCommandHost>([&](framework::Builder& b) {
      b.manage(app_state);
      b.manage(std::static_pointer_cast<local_commands::SettingsPaneOpener>(opener));
      if (with_repositories) {
        b.manage(std::make_shared<db_utils::SettingsRepository>(pool_));
        b.manage(std::make_shared<db_utils::ErrorLogRepository>(pool_));
      }
    });
  }
  Answer call(const std::string& name, Json args = Json::object()) { return host->invoke(name, std::move(args)); }
  static std::string message(const Answer& a) { return a.value.is_object() ? a.value["message"].get<std::string>() : ""; }

  TempTree tree;
  std::string db;
  db_utils::DbPoolPtr pool_;
  std::shared_ptr<app_state::AppState> app_state;
  std::shared_ptr<local_commands::RecordingSettingsPaneOpener> opener =
      std::make_shared<local_commands::RecordingSettingsPaneOpener>();
  std::unique_ptr<test::FileCommandHost> host;
};

TEST_F(SettingsCommands, KeyValues) {
  EXPECT_EQ(call("get_key_value_command", {{"key", "state_v1"}}).value, nullptr);
  EXPECT_EQ(call("set_key_value_command", {{"key", "state_v1"}, {"value", ""}}).value, nullptr);
  EXPECT_EQ(call("get_key_value_command", {{"key", "state_v1"}}).value, "");
  EXPECT_TRUE(call("set_key_value_command", {{"key", "state_v1"}, {"value", "{\"a\":1}"}}).ok);
  EXPECT_EQ(call("get_key_value_command", {{"key", "state_v1"}}).value, "{\"a\":1}");
  EXPECT_TRUE(call("set_key_value_command", {{"key", "k"}}).value.is_string());  // missing argument: a text
}

// A multi-megabyte value (quotes, escapes, text beyond ASCII, U+2028) through the command table
// and back, unchanged.
TEST_F(SettingsCommands, ALargeValueComesBackWhole) {
  std::string value = R"({"version":4,"voiceItems":[)";
  for (int i = 0; value.size() < 10'000'000; ++i)
    value += "{\"id\":\"" + std::to_string(i) + "\",\"text\":\"caf\xC3\xA9 \\\"q\\\" \xE2\x80\xA8\\n\"},";
  value += "{}]}";
  ASSERT_TRUE(call("set_key_value_command", {{"key", "state_v1"}, {"value", value}}).ok);
  auto read = call("get_key_value_command", {{"key", "state_v1"}});
  ASSERT_TRUE(read.ok);
  ASSERT_TRUE(read.value.is_string());
  EXPECT_EQ(read.value.get_ref<const std::string&>(), value);
}

// The raw form: the key in "x-settings-key" (percent-encoded), the value as the body's bytes,
// stored as they came and read back as the same text; what is not a key or not text is refused
// with its reason and stores nothing.
TEST_F(SettingsCommands, TheRawFormStoresTheBodyAsItCame) {
  auto raw = [&](const std::string& name, std::optional<std::string> key, std::string body) {
    framework::Headers headers;
    if (key) headers.append("x-settings-key", *key);
    return host->invoke(name, Json::object(), std::move(headers), std::vector<std::uint8_t>(body.begin(), body.end()));
  };
  std::string value = R"({"version":4,"voiceItems":[)";
  for (int i = 0; value.size() < 3'000'000; ++i)
    value += "{\"id\":\"" + std::to_string(i) + "\",\"text\":\"caf\xC3\xA9 \\\"q\\\" \xE2\x80\xA8\\n\"},";
  value += "{}]}";
  ASSERT_TRUE(raw("set_key_value_command", "state_v1", value).ok);
  EXPECT_EQ(call("get_key_value_command", {{"key", "state_v1"}}).value, value);
  auto read = raw("get_key_value_command", "state_v1", "");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value, value);
  // A key beyond ASCII, percent-encoded; a text that is not JSON is stored as it is.
  ASSERT_TRUE(raw("set_key_value_command", "caf%C3%A9%20key", "plain text").ok);
  EXPECT_EQ(call("get_key_value_command", {{"key", "caf\xC3\xA9 key"}}).value, "plain text");
  EXPECT_EQ(raw("get_key_value_command", "absent", "").value, nullptr);

  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string body;
    const char* message;
  } refused[] = {
      {"set_key_value_command", std::nullopt, "x", "Missing x-settings-key header"},
      {"set_key_value_command", "st\xC3\xA9", "x", "Missing x-settings-key header"},
      {"set_key_value_command", "state%FF", "x", "Invalid x-settings-key header"},
      {"set_key_value_command", "state%2", "x", "Invalid x-settings-key header"},
      {"set_key_value_command", "state_v1", "{\"a\":\"\xC3\"}", "The value is not UTF-8 text"},
      {"get_key_value_command", std::nullopt, "", "Missing x-settings-key header"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto answer = raw(c.name, c.key, c.body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "VALIDATION_ERROR") << answer.value.dump();
    EXPECT_EQ(message(answer), std::string("Validation error: ") + c.message);
  }
  EXPECT_EQ(call("get_key_value_command", {{"key", "state_v1"}}).value, value);  // nothing written over
}

TEST_F(SettingsCommands, Onboarding) {
  for (const char* stored : {"TRUE", " true", "1"}) {
    ASSERT_TRUE(call("set_key_value_command", {{"key", "onboarding_completed"}, {"value", stored}}).ok);
    EXPECT_EQ(call("is_onboarding_completed_command").value, false) << stored;
  }
  vantrel::test_support::own_connection(db).exec("DELETE FROM key_value_store");
  app_state->set_onboarding_completed(true);
  EXPECT_EQ(call("is_onboarding_completed_command").value, false);  // the stored key alone decides
  EXPECT_EQ(call("set_onboarding_completed_command").value, nullptr);
  EXPECT_EQ(call("is_onboarding_completed_command").value, true);
  EXPECT_EQ(call("get_key_value_command", {{"key", "onboarding_completed"}}).value, "true");
  // Without a repository the in-memory flag answers.
  start(false);
  EXPECT_EQ(call("is_onboarding_completed_command").value, false);
  EXPECT_EQ(call("set_onboarding_completed_command").value, nullptr);
  EXPECT_EQ(app_state->get_onboarding_completed(), true);
  EXPECT_EQ(call("is_onboarding_completed_command").value, true);
  EXPECT_EQ(call("get_key_value_command", {{"key", "x"}}).value["code"], "INITIALIZATION_ERROR");
}

TEST_F(SettingsCommands, SettingsPanes) {
  EXPECT_EQ(call("open_system_settings_section_command", {{"section", "  macos_keyboard_shortcuts\n"}}).value, nullptr);
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.keyboard?Shortcuts"});
  auto upper = call("open_system_settings_section_command", {{"section", "MACOS_KEYBOARD_SHORTCUTS"}});
  EXPECT_EQ(upper.value["code"], "INVALID_ARGUMENT_ERROR");
  EXPECT_EQ(message(call("open_system_settings_section_command", {{"section", " word "}})),
            "Invalid argument: Unsupported macOS settings section: word");
  opener->fail_with("No such file or directory");
  EXPECT_EQ(message(call("open_system_settings_section_command", {{"section", "macos_privacy_accessibility"}})),
            "External service error: Failed to open macOS System Settings for 'macos_privacy_accessibility': No such "
            "file or directory");
  EXPECT_EQ(opener->opened().size(), 1u);
}

TEST_F(SettingsCommands, ClientErrorLog) {
  EXPECT_EQ(call("log_client_error", {{"level", "ERROR"}, {"errorType", "T"}, {"message", "m"}}).value, nullptr);
  EXPECT_FALSE(call("log_client_error", {{"level", "error"}, {"errorType", "T"}, {"message", "m"}}).ok);
  EXPECT_TRUE(call("log_client_error", {{"level", "ERROR"}, {"errorType", "T"}, {"message", "m"}, {"metadata", Json::object()}})
                  .value.is_string());
  auto count = [&] {
    SQLite::Database check = vantrel::test_support::own_connection(db, SQLite::OPEN_READONLY);
    SQLite::Statement q(check, "SELECT level, context, stack, metadata, app_version, platform FROM error_logs");
    int rows = 0;
    while (q.executeStep()) {
      ++rows;
      EXPECT_EQ(q.getColumn(0).getString(), "ERROR");
      for (int c = 1; c < 6; ++c) EXPECT_TRUE(q.getColumn(c).isNull());
    }
    return rows;
  };
  EXPECT_EQ(count(), 1);
  start(false);
  EXPECT_EQ(call("log_client_error", {{"level", "ERROR"}, {"errorType", "T"}, {"message", "lost"}}).value, nullptr);
  EXPECT_EQ(count(), 1);
}

}  // namespace
