/*
 * Checks the settings repository against a freshly started database: text values by key, their
 * updated_at stamps, boolean flags and project prompts. The tests write through the repository or
 * with plain SQL and then read back the other way, so stored form and returned value are both
 * seen. Two tests look below the values, at the size of the database file and its write-ahead log
 * and at the index used to read updated_at. Others drop tables or indexes to see how reads and
 * errors behave without them.
 */
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "db_utils/settings_repository.hpp"

namespace vantrel::db_utils::testing {
namespace {

// repo refers to an object held by db, so db has to be declared before it.
class Settings : public ::testing::Test {
 protected:
  test_support::TempFolder dir;
  DatabaseServices db = fresh_database(dir.path());
  SettingsRepository& repo = *db.settings;
};

TEST_F(Settings, GetSetDeleteWithMillisecondUpdatedAt) {
  // A key that is not there is a success with an empty optional; errors are kept for failed
  // queries.
  EXPECT_EQ(run(repo.get_value("missing")).value(), std::nullopt);

  // Taken before the first write; together with the clock read after the last one it brackets the
  // stored time, which shows both the unit and that the stamp is current.
  const auto before = unix_millis_now();
  ASSERT_TRUE(run(repo.set_value("selected_server_url", "https://eu.example")).has_value());
  EXPECT_EQ(run(repo.get_value("selected_server_url")).value(), std::optional<std::string>("https://eu.example"));
  ASSERT_TRUE(run(repo.set_value("selected_server_url", "https://us.example")).has_value());
  EXPECT_EQ(run(repo.get_value("selected_server_url")).value(), std::optional<std::string>("https://us.example"));
  auto stamp = query_int(db.pool, "SELECT updated_at FROM key_value_store WHERE key = 'selected_server_url'");
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, unix_millis_now());
  EXPECT_EQ(std::to_string(stamp).size(), 13u);

  // A seed row written in seconds is rewritten in milliseconds.
  ASSERT_TRUE(run(repo.set_value("schema_version", "x")).has_value());
  EXPECT_EQ(std::to_string(query_int(db.pool, "SELECT updated_at FROM key_value_store WHERE key = 'schema_version'")).size(),
            13u);

  ASSERT_TRUE(run(repo.delete_value("selected_server_url")).has_value());
  EXPECT_EQ(run(repo.get_value("selected_server_url")).value(), std::nullopt);
  // Deleting a key that is already gone succeeds, so callers need not look first.
  EXPECT_TRUE(run(repo.delete_value("selected_server_url")).has_value());
}

// In write-ahead mode a change goes to the log before it reaches the main file, so a large value
// can take its space twice. The log must be within its limit after each write, both the large one
// and the small one that follows.
TEST_F(Settings, TheLogHoldsNoSecondCopyOfALargeValue) {
  const fs::path file = dir.path() / "appdata.db";
  const fs::path wal = dir.path() / "appdata.db-wal";
  ASSERT_TRUE(fs::exists(file));
  // A log file that does not exist counts as 0 bytes.
  auto wal_size = [&] { return fs::exists(wal) ? fs::file_size(wal) : 0; };
  std::string large;
  while (large.size() < 24u * 1024 * 1024) large += R"({"id":"v-)" + std::to_string(large.size()) + R"(","text":"note"},)";

  // The second round replaces a large value that is already stored, where the first one adds it;
  // the limit has to hold in both situations.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(run(repo.set_value("state_v1", large)).has_value());
    EXPECT_LE(wal_size(), static_cast<std::uintmax_t>(kWalSizeLimitBytes));
    ASSERT_TRUE(run(repo.set_value("shortcut_preferences_v1", R"({"voiceShortcut":"Alt+D"})")).has_value());
    EXPECT_LE(wal_size(), static_cast<std::uintmax_t>(kWalSizeLimitBytes));
    EXPECT_EQ(run(repo.get_value("state_v1")).value(), std::optional<std::string>(large));
  }
  // The folder holds the value about once: the file and its log together under twice its size.
  EXPECT_LT(fs::file_size(file) + wal_size(), 2 * large.size());
}

// The row's updated_at comes from the index the start makes, and from the row itself in a file
// without it (one an older version made, or one that could not take the index), whatever the value.
TEST_F(Settings, UpdatedAtIsReadWithAndWithoutItsIndex) {
  auto has_index = [&] {
    return query_int(db.pool, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_key_value_store_key_updated_at'") == 1;
  };
  ASSERT_TRUE(has_index()) << "the start did not make the index";
  // At 4 MiB the value fills many database pages, while "small" fits in one; updated_at must read
  // the same for both.
  std::string large;
  while (large.size() < 4u * 1024 * 1024) large += R"({"id":"v-)" + std::to_string(large.size()) + R"(","text":"note"},)";
  // The round with the index has to come first, because the other one drops it and nothing in the
  // loop makes it again.
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "with the index" : "without it");
    if (!indexed) exec(db.pool, "DROP INDEX idx_key_value_store_key_updated_at");
    EXPECT_EQ(run(repo.get_updated_at("missing")).value(), std::nullopt);
    for (const std::string& value : {large, std::string("small")}) {
      ASSERT_TRUE(run(repo.set_value("state_v1", value)).has_value());
      const auto stored = query_int(db.pool, "SELECT updated_at FROM key_value_store WHERE key = 'state_v1'");
      EXPECT_EQ(run(repo.get_updated_at("state_v1")).value(), std::optional<std::int64_t>(stored));
    }
    // Changed with plain SQL, so the repository has no part in it: reading 1234 shows that the
    // time comes from the database and not from a value remembered at set_value.
    exec(db.pool, "UPDATE key_value_store SET updated_at = 1234 WHERE key = 'state_v1'");
    EXPECT_EQ(run(repo.get_updated_at("state_v1")).value(), std::optional<std::int64_t>(1234));
  }
  // Made again on the file without it, and left as it is on the next start.
  ASSERT_TRUE(run(repo.ensure_updated_at_index()).has_value());
  EXPECT_TRUE(has_index());
  // The index exists by now, so this call has nothing to make and must still succeed.
  ASSERT_TRUE(run(repo.ensure_updated_at_index()).has_value());
  EXPECT_EQ(run(repo.get_updated_at("state_v1")).value(), std::optional<std::int64_t>(1234));

  // Without the table the index cannot be made, and SQLite's own message has to come through
  // behind the prefix.
  exec(db.pool, "DROP TABLE key_value_store");
  auto failed = run(repo.ensure_updated_at_index());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to index settings: no such table: main.key_value_store");
}

// A stored NULL and a missing key stay apart: the first reads as empty text, the second as an
// empty optional.
TEST_F(Settings, NullValueReadsAsEmptyTextAndOtherStorageClassesFail) {
  exec(db.pool, "INSERT INTO key_value_store VALUES ('null_value', NULL, 0)");
  EXPECT_EQ(run(repo.get_value("null_value")).value(), std::optional<std::string>(""));
  // SQLite does not turn a blob into text when storing it, so the bytes arrive as a blob and the
  // read fails instead of returning them as a string.
  exec(db.pool, "INSERT INTO key_value_store VALUES ('blob_value', x'0102', 0)");
  auto blob = run(repo.get_value("blob_value"));
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().kind(), ErrorKind::SqlError);
}

// Without the table both calls fail inside SQLite, and the prefix in the message tells which
// operation it was.
TEST_F(Settings, FailuresNameTheOperation) {
  exec(db.pool, "DROP TABLE key_value_store");
  auto got = run(repo.get_value("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(got.error().message(), "Failed to fetch setting: no such table: key_value_store");
  auto set = run(repo.set_value("k", "v"));
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().message().starts_with("Failed to set value: ")) << set.error().message();
}

// A flag has three results: "true", "false", or an empty optional for a missing row and for other
// spellings. Case and spaces count, so "True" and " true" read as not set, and the caller can
// apply its own default.
TEST_F(Settings, AppSettingsFlagsReadTrueOnlyForExactlyTrue) {
  for (const char* flag : {"background_run_enabled", "minimize_to_tray_on_close", "start_with_system",
                           "launch_minimized", "show_notifications"})
    EXPECT_EQ(run(repo.get_bool_setting(flag)).value(), std::nullopt) << flag;

  struct FlagCase {
    const char* stored;
    std::optional<bool> expected;
  };
  const std::vector<FlagCase> cases = {{"true", true}, {"false", false}, {"True", std::nullopt}, {"TRUE", std::nullopt},
                                       {"1", std::nullopt}, {"yes", std::nullopt}, {" true", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    // REPLACE lets all cases use the same key, each overwriting the one before.
    exec(db.pool, std::string("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('launch_minimized', '") +
                      c.stored + "')");
    EXPECT_EQ(run(repo.get_bool_setting("launch_minimized")).value(), c.expected) << "'" << c.stored << "'";
  }
}

// is_custom is true for a stored 1 and nothing else tried here: 2 reads as false, so the test is
// for equality with 1 and not for a nonzero value.
TEST_F(Settings, ProjectSystemPromptIsCustomOnlyForOne) {
  EXPECT_EQ(run(repo.get_project_system_prompt("h", "implementation_plan")).value(), std::nullopt);
  for (int custom : {0, 1, 2}) {
    // The values go in by column position: 10 is read back as created_at and 20 as updated_at, so
    // a changed column order in the table would show below.
    exec(db.pool, "INSERT OR REPLACE INTO project_system_prompts VALUES ('h', 'implementation_plan', 'Be brief', " +
                      std::to_string(custom) + ", 10, 20)");
    auto prompt = run(repo.get_project_system_prompt("h", "implementation_plan")).value();
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->is_custom, custom == 1) << custom;
    EXPECT_EQ(prompt->system_prompt, "Be brief");
    EXPECT_EQ(prompt->created_at, 10);
    EXPECT_EQ(prompt->updated_at, 20);
  }
}

}  // namespace
}  // namespace vantrel::db_utils::testing
