#include <gtest/gtest.h>

#include <filesystem>

#include <SQLiteCpp/Database.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <functional>

#include "app_state/app_state.hpp"
#include "db_utils/error_log_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/stored_state_document.hpp"
#include "db_utils/stored_voice_preferences.hpp"
#include "dispatch.hpp"
#include "headless/own_connection.hpp"
#include "local_commands/settings_commands.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "runtime/runtime.hpp"
#include "temp_tree.hpp"
#include "vantrel/source_dir.hpp"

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
  // A raw invocation of a settings command: the key and these headers, the body's bytes.
  Answer raw(const std::string& name, const std::string& key, std::string body,
             std::vector<std::pair<std::string, std::string>> more = {}) {
    framework::Headers headers;
    headers.append("x-settings-key", key);
    for (auto& [h, v] : more) headers.append(h, v);
    return host->invoke(name, Json::object(), std::move(headers), std::vector<std::uint8_t>(body.begin(), body.end()));
  }
  Answer edit(std::string body) { return raw("set_key_value_command", "state_v1", std::move(body), {{"x-state-edit", "1"}}); }
  // The stored row, read on a connection of the test's own.
  std::string stored_state() {
    SQLite::Database check = vantrel::test_support::own_connection(db, SQLite::OPEN_READONLY);
    SQLite::Statement q(check, "SELECT value FROM key_value_store WHERE key = 'state_v1'");
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
  }
  std::optional<db_utils::StoredVoicePreferences> dictation_preferences() {
    return runtime::block_on(db_utils::stored_voice_preferences(db_utils::SettingsRepository(pool_)));
  }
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

// The page's writes through a history's life (frontend/test/fixtures/state-edits.json, made and
// checked by the page's own test with its encoder: a text of an older version read under a base,
// its first edit, a deletion, a landing, an item's edit, members left out and back, a list emptied,
// a reorder, a whole text under a new base and edits of it): each stores, in the database file,
// what one whole serialisation of the page's state writes, byte for byte.
TEST_F(SettingsCommands, EditsOfTheStoredStateStoreWhatTheWholeSerialisationWrites) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/frontend/test/fixtures/state-edits.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json steps = Json::parse(text.str())["steps"];
  ASSERT_GE(steps.size(), 10u);
  for (const Json& step : steps) {
    SCOPED_TRACE(step["step"].get<std::string>());
    const std::string form = step["form"], value = step["value"];
    if (form == "read") {
      test_support::write_key_value(db, "state_v1", value);
      auto read = raw("get_key_value_command", "state_v1", "", {{"x-state-base", step["base"]}});
      ASSERT_TRUE(read.ok) << read.value.dump();
      EXPECT_EQ(read.value, value);
    } else if (form == "whole") {
      auto written = raw("set_key_value_command", "state_v1", value, {{"x-state-base", step["base"]}});
      ASSERT_TRUE(written.ok) << written.value.dump();
    } else {
      auto written = edit(value);
      ASSERT_TRUE(written.ok) << written.value.dump();
    }
    EXPECT_EQ(stored_state(), step["stored"].get<std::string>());
  }
  // The dictation start takes the preferences of the last edit that changed them.
  auto preferences = dictation_preferences();
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->language_code, "fr");
}

// An edit applies only to the base it was made from. Sent twice (the page's close sends a round
// again that may have been taken), it changes nothing; an older one, a base the program no longer
// holds, a write that named no base, or a run over a list whose stored items the page would not
// write back the same way, are refused and store nothing; a whole text under a new base is then
// what the page sends, and edits of it apply. The close's messages (the JSON form) do the same.
TEST_F(SettingsCommands, AnEditAppliesOnlyToItsBase) {
  const std::string item = R"({"id":"1-a","text":"a"})";
  const std::string whole =
      R"({"version":4,"recordings":[],"activeView":"studio","voiceItems":[)" + item + R"(,{"id":"2-b"}],"voicePreferences":{"languageCode":"de"}})";
  ASSERT_TRUE(raw("set_key_value_command", "state_v1", whole, {{"x-state-base", "b1"}}).ok);
  const std::string deletion = R"({"base":"b1","seq":1,"members":{"voiceItems":[[1,2]],"activeView":"\"voice\""}})";
  const std::string after =
      R"({"version":4,"recordings":[],"activeView":"voice","voiceItems":[{"id":"2-b"}],"voicePreferences":{"languageCode":"de"}})";
  ASSERT_TRUE(edit(deletion).ok);
  EXPECT_EQ(stored_state(), after);
  EXPECT_TRUE(edit(deletion).ok);  // the same again: already taken
  EXPECT_TRUE(call("set_key_value_command", {{"key", "state_v1"}, {"value", deletion}, {"stateEdit", true}}).ok);
  EXPECT_EQ(stored_state(), after);

  auto refused = [&](const std::string& body, const char* why) {
    SCOPED_TRACE(why);
    auto answer = edit(body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "VALIDATION_ERROR") << answer.value.dump();
    EXPECT_EQ(message(answer), "Validation error: The stored state is not the base of this edit");
  };
  refused(R"({"base":"b1","seq":3,"members":{}})", "a sequence ahead of the base");
  refused(R"({"base":"other","seq":2,"members":{}})", "another base");
  // The whole text again under the base it set (a late copy of a round) changes nothing either.
  ASSERT_TRUE(raw("set_key_value_command", "state_v1", whole, {{"x-state-base", "b1"}}).ok);
  EXPECT_EQ(stored_state(), after);
  ASSERT_TRUE(edit(R"({"base":"b1","seq":2,"members":{"voiceItems":[[0,1],"{\"id\":\"3-c\"}"]}})").ok);
  refused(deletion.c_str(), "an older edit, come late");
  EXPECT_EQ(stored_state(), R"({"version":4,"recordings":[],"activeView":"voice","voiceItems":[{"id":"2-b"},{"id":"3-c"}],"voicePreferences":{"languageCode":"de"}})");

  // A write without a base (an older page, the JSON form) leaves nothing for edits.
  ASSERT_TRUE(call("set_key_value_command", {{"key", "state_v1"}, {"value", whole}}).ok);
  refused(R"({"base":"b1","seq":3,"members":{}})", "after a write without a base");
  EXPECT_EQ(stored_state(), whole);

  // The close's messages: a whole text under a base, then an edit of it.
  ASSERT_TRUE(call("set_key_value_command", {{"key", "state_v1"}, {"value", whole}, {"stateBase", "b2"}}).ok);
  ASSERT_TRUE(call("set_key_value_command",
                   {{"key", "state_v1"}, {"value", R"({"base":"b2","seq":1,"members":{"voiceItems":[]}})"}, {"stateEdit", true}})
                  .ok);
  EXPECT_EQ(stored_state(), R"({"version":4,"recordings":[],"activeView":"studio","voiceItems":[],"voicePreferences":{"languageCode":"de"}})");

  // A stored text whose items the page would write otherwise (white space, a number written as
  // 1.0): the list is not taken from it; the list sent whole is.
  const std::string spaced = R"({"voiceItems":[ {"id":"1-a", "durationMs":1.0} ],"recordings":[]})";
  test_support::write_key_value(db, "state_v1", spaced);
  ASSERT_TRUE(raw("get_key_value_command", "state_v1", "", {{"x-state-base", "r1"}}).ok);
  const std::string members =
      R"("version":"4","activeView":"\"studio\"","selectedPath":null,"autoProcessOnStop":"true","preferences":"{}","selectedVoiceId":null,"voicePreferences":"{}","shortcutPreferences":"{}")";
  auto kept_run = edit(R"({"base":"r1","seq":1,"members":{)" + members + R"(,"voiceItems":[[0,1]]}})");
  EXPECT_FALSE(kept_run.ok);
  EXPECT_EQ(message(kept_run), "Validation error: Invalid state edit: a run of `voiceItems` is not among the base's items");
  EXPECT_EQ(stored_state(), spaced);
  ASSERT_TRUE(edit(R"({"base":"r1","seq":1,"members":{)" + members +
                   R"(,"voiceItems":["{\"id\":\"1-a\",\"durationMs\":1}"]}})")
                  .ok);
  EXPECT_EQ(stored_state(),
            R"({"version":4,"recordings":[],"autoProcessOnStop":true,"preferences":{},"activeView":"studio","voiceItems":[{"id":"1-a","durationMs":1}],"voicePreferences":{},"shortcutPreferences":{}})");
}

// The stored state is read and written in the order its commands were called, whatever order
// their tasks then run in: the last edit of a page that closes and the next page's first read
// arrive in that order, and the read must neither miss the edit nor set a new base before it
// (the edit would then be refused and lost). A command that gives up its turn unused, or fails
// before it reaches the store, holds up nothing behind it.
TEST_F(SettingsCommands, TheStoredStateIsServedInTheOrderItsCommandsCame) {
  namespace lc = local_commands;
  auto repo = std::make_shared<db_utils::SettingsRepository>(pool_);
  const std::string whole = R"({"version":4,"activeView":"studio","voiceItems":[{"id":"1-a"},{"id":"2-b"}]})";
  const std::string after = R"({"version":4,"activeView":"voice","voiceItems":[{"id":"2-b"}]})";
  const std::string deletion = R"({"base":"b1","seq":1,"members":{"voiceItems":[[1,2]],"activeView":"\"voice\""}})";
  auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  auto wait_for = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 60000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();  // the bound only guards against a hang
  };
  using Read = std::function<runtime::Task<Result<std::optional<std::string>>>()>;
  struct Case {
    const char* name;
    Read read;
    std::string expected;  // what the read serves
  };
  const Case cases[] = {
      {"the head of a read in parts",
       [&] {
         return lc::get_state_head_command(repo, framework::InvokeBody::from_bytes(bytes(R"({"base":"b2","window":100})")));
       },
       R"({"counts":{"recordings":0,"voiceItems":1},"state":)" + after + "}"},
      {"a whole read under a base",
       [&] { return lc::get_key_value_raw_command(repo, std::string("state_v1"), std::string("b2")); }, after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(raw("set_key_value_command", "state_v1", whole, {{"x-state-base", "b1"}}).ok);
    // One that fails before the store and one never run, ahead of the edit.
    auto refused = lc::get_state_head_command(repo, framework::InvokeBody::from_bytes(bytes("[]")));
    std::optional<runtime::Task<Result<std::optional<std::string>>>> never_run(
        lc::get_key_value_command(repo, "state_v1"));
    auto edit_task = lc::set_key_value_command(repo, "state_v1", deletion, lc::StateWriteForm{std::nullopt, true});
    auto read_task = std::make_shared<runtime::Task<Result<std::optional<std::string>>>>(c.read());
    auto plain_task = std::make_shared<runtime::Task<Result<std::optional<std::string>>>>(
        lc::get_key_value_command(repo, "state_v1"));

    // The read's task runs first; the edit's only once the read has started.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    using Served = Result<std::optional<std::string>>;
    auto served = std::make_shared<std::pair<Served, Served>>(std::optional<std::string>(), std::optional<std::string>());
    runtime::spawn([=]() -> runtime::Task<void> {
      *started = true;
      served->first = co_await std::move(*read_task);
      served->second = co_await std::move(*plain_task);
      *done = true;
    });
    ASSERT_TRUE(wait_for(*started));
    EXPECT_FALSE(runtime::block_on(std::move(refused)));
    never_run.reset();
    auto edited = runtime::block_on(std::move(edit_task));
    ASSERT_TRUE(edited) << edited.error().display();
    ASSERT_TRUE(wait_for(*done));
    ASSERT_TRUE(served->first) << served->first.error().display();
    ASSERT_TRUE(served->second) << served->second.error().display();
    EXPECT_EQ(served->first.value().value_or("<none>"), c.expected);
    EXPECT_EQ(served->second.value().value_or("<none>"), after);
    EXPECT_EQ(stored_state(), after);
    // The read came after the edit, so its base is the one the next edit goes on.
    // (After a whole read the first edit names every member.)
    Json members = Json::object();
    for (std::string_view name : db_utils::kStateMembers) members[std::string(name)] = nullptr;
    members["version"] = "4";
    members["activeView"] = "\"studio\"";
    members["voiceItems"] = Json::array({Json::array({0, 1})});
    auto next = edit(Json{{"base", "b2"}, {"seq", 1}, {"members", members}}.dump());
    ASSERT_TRUE(next.ok) << next.value.dump();
    EXPECT_EQ(stored_state(), R"({"version":4,"activeView":"studio","voiceItems":[{"id":"2-b"}]})");
  }
}

// Edits that cannot be applied are refused with their reason and store nothing; the dictation
// start keeps the preferences of the last text stored, and a `voicePreferences` of the wrong shape
// leaves the defaults, as an unreadable stored text does.
TEST_F(SettingsCommands, AnEditThatCannotApplyStoresNothing) {
  const std::string whole = R"({"version":4,"voiceItems":[{"id":"1-a"}],"voicePreferences":{"languageCode":"de"}})";
  ASSERT_TRUE(raw("set_key_value_command", "state_v1", whole, {{"x-state-base", "b1"}}).ok);
  ASSERT_EQ(dictation_preferences()->language_code, "de");
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"not json", "not a JSON object"},
      {R"({"base":"b1","seq":1})", "a base, a sequence from 1 and the members are needed"},
      {R"({"base":"b1","seq":0,"members":{}})", "a base, a sequence from 1 and the members are needed"},
      {R"({"base":"b1","seq":1,"members":{},"more":1})", "`more` is not expected there"},
      {R"({"base":"b1","seq":1,"members":{"stray":"1"}})", "`stray` is not a member"},
      {R"({"base":"b1","seq":1,"members":{"activeView":"{"}})", "a piece is not one JSON value"},
      {R"({"base":"b1","seq":1,"members":{"activeView":"1 2"}})", "a piece is not one JSON value"},
      {R"({"base":"b1","seq":1,"members":{"voicePreferences":"{\"a\":1,\"a\":2}"}})", "a piece is not one JSON value"},
      {R"({"base":"b1","seq":1,"members":{"activeView":5}})", "`activeView` is not a JSON text"},
      {R"({"base":"b1","seq":1,"members":{"voiceItems":"[]"}})", "`voiceItems` is not a list of segments"},
      {R"({"base":"b1","seq":1,"members":{"voiceItems":[[1,1]]}})", "a segment of `voiceItems` is neither an item nor a run"},
      {R"({"base":"b1","seq":1,"members":{"voiceItems":[[0,2]]}})", "a run of `voiceItems` is not among the base's items"},
      {R"({"base":"b1","seq":1,"members":{"voiceItems":[")" + std::string(127, '[') + std::string(127, ']') + R"("]}})",
       "a piece is nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto answer = edit(c.body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(message(answer), std::string("Validation error: Invalid state edit: ") + c.message);
  }
  EXPECT_EQ(stored_state(), whole);
  // Not the stored state: an edit or a base for another key, a base that is no header text.
  EXPECT_EQ(message(raw("set_key_value_command", "k", "{}", {{"x-state-edit", "1"}})),
            "Validation error: Only state_v1 is written as a document");
  EXPECT_EQ(message(raw("set_key_value_command", "state_v1", "{}", {{"x-state-base", std::string(65, 'x')}})),
            "Validation error: Invalid x-state-base header");
  EXPECT_EQ(message(raw("get_key_value_command", "k", "", {{"x-state-base", "b"}})), "Validation error: Invalid x-state-base header");

  ASSERT_TRUE(edit(R"({"base":"b1","seq":1,"members":{"voicePreferences":"{\"languageCode\":\"fr\",\"extra\":[1]}"}})").ok);
  EXPECT_EQ(dictation_preferences()->language_code, "fr");
  ASSERT_TRUE(edit(R"({"base":"b1","seq":2,"members":{"voicePreferences":"{\"languageCode\":5}"}})").ok);
  EXPECT_EQ(dictation_preferences(), std::nullopt);
  ASSERT_TRUE(edit(R"({"base":"b1","seq":3,"members":{"voicePreferences":"{\"languageCode\":\"it\"}","activeView":"\"voice\""}})").ok);
  EXPECT_EQ(dictation_preferences()->language_code, "it");
  ASSERT_TRUE(edit(R"({"base":"b1","seq":4,"members":{"activeView":null}})").ok);  // preferences untouched
  EXPECT_EQ(dictation_preferences()->language_code, "it");
  EXPECT_EQ(stored_state(), R"({"version":4,"voiceItems":[{"id":"1-a"}],"voicePreferences":{"languageCode":"it"}})");
}

// A history read in parts: the head (every member, each list's first items, the lists' counts),
// then pieces of the lists of the text the head came from, which stay that text's while the page
// edits it; an edit that keeps the items not read as a run stores the whole history. A row that
// changed since the program split it is read again; a text the page did not write as it writes
// (white space), or that is not JSON, is not served in parts; without a row the head is empty.
TEST_F(SettingsCommands, TheStoredStateIsReadInParts) {
  auto read = [&](const std::string& name, const Json& args) {
    const std::string body = args.dump();
    return host->invoke(name, Json::object(), framework::Headers{}, std::vector<std::uint8_t>(body.begin(), body.end()));
  };
  auto item = [](int i) { return "{\"id\":\"v-" + std::to_string(i) + "\",\"text\":\"caf\xC3\xA9 " + std::to_string(i) + "\"}"; };
  auto items = [&](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (i > from ? "," : "") + item(i);
    return out;
  };
  const std::string rest = R"("selectedVoiceId":"v-4","voicePreferences":{"languageCode":"de"})";
  const std::string whole = R"({"version":4,"recordings":[{"path":"/r/0"},{"path":"/r/1"},{"path":"/r/2"}],"activeView":"voice","voiceItems":[)" +
                            items(0, 5) + "]," + rest + "}";
  ASSERT_TRUE(raw("set_key_value_command", "state_v1", whole, {{"x-state-base", "w1"}}).ok);

  auto head = read("get_state_head_command", {{"base", "r1"}, {"window", 2}});
  ASSERT_TRUE(head.ok) << head.value.dump();
  EXPECT_EQ(head.value, R"({"counts":{"recordings":3,"voiceItems":5},"state":{"version":4,"recordings":[{"path":"/r/0"},{"path":"/r/1"}],"activeView":"voice","voiceItems":[)" +
                            items(0, 2) + "]," + rest + "}}");
  EXPECT_EQ(read("get_state_items_command", {{"base", "r1"}, {"list", "voiceItems"}, {"from", 2}}).value, "[" + items(2, 5) + "]");
  EXPECT_EQ(read("get_state_items_command", {{"base", "r1"}, {"list", "recordings"}, {"from", 2}}).value, R"([{"path":"/r/2"}])");
  EXPECT_EQ(read("get_state_items_command", {{"base", "r1"}, {"list", "voiceItems"}, {"from", 5}}).value, "[]");

  // An edit while the rest is read: the first transcript deleted, the rest kept as a run.
  const std::string members =
      R"("version":"4","selectedPath":null,"autoProcessOnStop":null,"preferences":null,"activeView":"\"voice\"","selectedVoiceId":"\"v-4\"","voicePreferences":"{\"languageCode\":\"de\"}","shortcutPreferences":null)";
  // The first edit after the read gives every member again, as it was: nothing is written.
  auto updated_at = [&] {
    SQLite::Database check = vantrel::test_support::own_connection(db, SQLite::OPEN_READONLY);
    SQLite::Statement q(check, "SELECT updated_at FROM key_value_store WHERE key = 'state_v1'");
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
  };
  const auto written_at = updated_at();
  auto same = edit(R"({"base":"r1","seq":1,"members":{)" + members + R"(,"recordings":[[0,3]],"voiceItems":[[0,5]]}})");
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_EQ(updated_at(), written_at);
  EXPECT_EQ(stored_state(), whole);
  ASSERT_TRUE(edit(R"({"base":"r1","seq":2,"members":{"voiceItems":[[1,5]]}})").ok);
  const std::string edited = R"({"version":4,"recordings":[{"path":"/r/0"},{"path":"/r/1"},{"path":"/r/2"}],"activeView":"voice","voiceItems":[)" +
                             items(1, 5) + "]," + rest + "}";
  EXPECT_EQ(stored_state(), edited);
  // The pieces are still those of the text the head came from.
  EXPECT_EQ(read("get_state_items_command", {{"base", "r1"}, {"list", "voiceItems"}, {"from", 2}}).value, "[" + items(2, 5) + "]");

  struct Refused {
    const char* command;
    Json args;
    const char* message;
  } refused[] = {
      {"get_state_items_command", {{"base", "other"}, {"list", "voiceItems"}, {"from", 0}}, "The stored state is not the base of this read"},
      {"get_state_items_command", {{"base", "r1"}, {"list", "voiceItems"}, {"from", 6}}, "The stored state is not the base of this read"},
      {"get_state_items_command", {{"base", "r1"}, {"list", "selectedPath"}, {"from", 0}}, "Invalid arguments of a stored state read"},
      {"get_state_items_command", {{"base", "r1"}, {"list", "voiceItems"}, {"from", -1}}, "Invalid arguments of a stored state read"},
      {"get_state_head_command", {{"base", std::string(65, 'x')}, {"window", 2}}, "Invalid arguments of a stored state read"},
      {"get_state_head_command", {{"base", "r2"}}, "Invalid arguments of a stored state read"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.dump());
    auto answer = read(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(message(answer), std::string("Validation error: ") + c.message);
  }

  // The next read in parts serves what the edit stored.
  auto again = read("get_state_head_command", {{"base", "r2"}, {"window", 10}});
  EXPECT_EQ(again.value, R"({"counts":{"recordings":3,"voiceItems":4},"state":)" + edited + "}");
  EXPECT_FALSE(read("get_state_items_command", {{"base", "r1"}, {"list", "voiceItems"}, {"from", 0}}).ok);

  // A row written past the program is read again; texts not served in parts; no row.
  const std::string other = R"({"version":4,"voiceItems":[)" + items(7, 9) + R"(],"selectedVoiceId":null,"voicePreferences":{}})";
  test_support::write_key_value(db, "state_v1", other);
  EXPECT_EQ(read("get_state_head_command", {{"base", "r3"}, {"window", 1}}).value,
            R"({"counts":{"recordings":0,"voiceItems":2},"state":{"version":4,"voiceItems":[)" + item(7) + R"(],"selectedVoiceId":null,"voicePreferences":{}}})");
  for (const std::string text : {R"({"voiceItems":[{"id": "1"}]})", R"({"voiceItems":[{"id":"1"},5]})", "not json", R"({"voiceItems":[{"n":1.0}]})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(call("set_key_value_command", {{"key", "state_v1"}, {"value", text}}).ok);
    EXPECT_EQ(read("get_state_head_command", {{"base", "r4"}, {"window", 1}}).value, nullptr);
  }
  test_support::own_connection(db).exec("DELETE FROM key_value_store");
  EXPECT_EQ(read("get_state_head_command", {{"base", "r5"}, {"window", 1}}).value,
            R"({"counts":{"recordings":0,"voiceItems":0},"state":null})");
  // Without a row there are no items to come, and none past them.
  EXPECT_EQ(read("get_state_items_command", {{"base", "r5"}, {"list", "voiceItems"}, {"from", 0}}).value, "[]");
  EXPECT_FALSE(read("get_state_items_command", {{"base", "r5"}, {"list", "recordings"}, {"from", 1}}).ok);
}

// A list of megabytes comes in pieces of about 2 MiB, each of whole items, which together are the
// list.
TEST_F(SettingsCommands, AListOfMegabytesIsReadInPieces) {
  std::string list;
  for (int i = 0; i < 60; ++i) list += (i ? "," : "") + (R"({"id":")" + std::to_string(i) + R"(","text":")" + std::string(100'000, 'a') + R"("})");
  ASSERT_TRUE(raw("set_key_value_command", "state_v1", R"({"version":4,"recordings":[)" + list + "]}", {{"x-state-base", "w"}}).ok);
  const std::string head = R"({"base":"r","window":0})";
  ASSERT_TRUE(host->invoke("get_state_head_command", Json::object(), framework::Headers{}, std::vector<std::uint8_t>(head.begin(), head.end())).ok);
  std::string joined;
  int pieces = 0;
  for (std::size_t from = 0; from < 60;) {
    const std::string body = Json{{"base", "r"}, {"list", "recordings"}, {"from", from}}.dump();
    auto piece = host->invoke("get_state_items_command", Json::object(), framework::Headers{}, std::vector<std::uint8_t>(body.begin(), body.end()));
    ASSERT_TRUE(piece.ok) << piece.value.dump();
    const std::string text = piece.value.get<std::string>();
    EXPECT_LE(text.size(), db_utils::kStatePieceBytes);
    const Json parsed = Json::parse(text);
    ASSERT_GT(parsed.size(), 0u);
    joined += (from ? "," : "") + text.substr(1, text.size() - 2);
    from += parsed.size();
    ++pieces;
  }
  EXPECT_EQ(joined, list);
  EXPECT_EQ(pieces, 3);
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
