/*
 * Starts the database layer against SQLite files in temporary folders and checks what each start
 * leaves on disk. The cases prepare the data folder, a resource folder or the working directory,
 * which decides whether a schema is applied and where its text comes from. The fixture's start()
 * then runs the initialisation, and the returned pool is questioned through SQL, or the error
 * where a start has to fail. Other cases cover the choice of data folder, permission bits and the
 * import of a JSON store.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "db_test_support.hpp"
#include "db_utils/embedded_schema.hpp"
#include "headless/scoped_env.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::db_utils::testing {
namespace {

// Each test gets its own folders, and data names a path two levels below root that does not exist
// yet. The members are initialised in this order, so root has to stay ahead of data.
class Startup : public ::testing::Test {
 protected:
  test_support::TempFolder root, resources, work;
  fs::path data = root.path() / "share" / "com.vantrel";
  fs::path saved_cwd = fs::current_path();
  // Runs before the members are destroyed, so the process has left the work folder by the time
  // that folder is removed.
  void TearDown() override { fs::current_path(saved_cwd); }

  Result<DatabaseServices> start(ResourceLocator loc = {}) {
    DatabaseStartOptions options;
    options.data_dir = data;
    options.resources = std::move(loc);
    return run(initialize_database_light(std::move(options)));
  }
  static std::string schema_with_marker(std::string_view marker) {
    return std::string(embedded_schema()) + "\nCREATE TABLE " + std::string(marker) + " (x);\n";
  }
  static bool has_table(const DbPoolPtr& pool, const std::string& name) {
    return query_int(pool, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'") == 1;
  }
};

TEST_F(Startup, FirstStartCreatesTheDirectoryTheFileAndTheSchema) {
  auto db = start();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(db->schema_applied);
  EXPECT_TRUE(fs::exists(data / "appdata.db"));
  EXPECT_EQ(query_text(db->pool, "SELECT value FROM key_value_store WHERE key = 'app_version'"), VANTREL_VERSION);
  EXPECT_EQ(query_int(db->pool, "SELECT count(*) FROM key_value_store"), 9);  // eight seed rows and the version
  EXPECT_EQ(query_text(db->pool, "SELECT value FROM key_value_store WHERE key = 'schema_version'"),
            "2025-02-05-terminal-sessions-persistence-v2");
  for (const char* table : {"migrations", "db_diagnostic_logs", "sessions", "task_description_history",
                            "file_selection_history", "key_value_store", "app_settings", "background_jobs",
                            "project_system_prompts", "error_logs", "terminal_sessions"})
    EXPECT_TRUE(has_table(db->pool, table)) << table;
  EXPECT_EQ(query_int(db->pool, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 1);

  // A second start opens the existing file without touching its schema.
  exec(db->pool, "UPDATE key_value_store SET value = '1.0.0' WHERE key = 'app_version'");
  // The changed version is the witness: seeding again or refreshing the version would replace
  // 1.0.0.
  auto again = start();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->schema_applied);
  EXPECT_EQ(query_text(again->pool, "SELECT value FROM key_value_store WHERE key = 'app_version'"), "1.0.0");
}

TEST_F(Startup, ZeroLengthFileGetsTheSchemaInsteadOfFailingEveryStart) {
  // SQLite accepts a file of zero bytes as an empty database, so the existence of the file alone
  // does not show that a schema is in it.
  write_file(data / "appdata.db", "");
  auto db = start();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(db->schema_applied);
  EXPECT_TRUE(has_table(db->pool, "sessions"));
  EXPECT_EQ(query_text(db->pool, "SELECT value FROM key_value_store WHERE key = 'app_version'"), VANTREL_VERSION);
}

TEST_F(Startup, ExistingDatabaseWithTablesIsLeftAloneButGetsTheErrorLog) {
  fs::create_directories(data);
  {
    SQLite::Database seeded((data / "appdata.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // One table is enough for the file to count as existing: no sessions table appears afterwards,
    // yet error_logs and its index are added.
    seeded.exec("CREATE TABLE key_value_store (key TEXT PRIMARY KEY, value TEXT, updated_at INTEGER NOT NULL)");
  }
  auto db = start();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_FALSE(db->schema_applied);
  EXPECT_FALSE(has_table(db->pool, "sessions"));
  EXPECT_TRUE(has_table(db->pool, "error_logs"));
  EXPECT_EQ(query_int(db->pool, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_error_logs_timestamp'"), 1);
}

TEST_F(Startup, SchemaSourcePrecedence) {
  ResourceLocator loc;
  // The resource folder is set but still empty, so the lookup goes on to the working directory.
  // With that switched off the embedded text is left, and once both files exist the resource
  // folder wins.
  loc.resource_dir = resources.path();
  loc.use_working_directory = true;
  fs::current_path(work.path());
  write_file(work.path() / "migrations" / "consolidated_schema.sql", schema_with_marker("from_cwd"));

  auto text = load_schema_text(loc);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("from_cwd"), std::string::npos);

  loc.use_working_directory = false;  // only behind the development switch
  EXPECT_EQ(load_schema_text(loc).value(), embedded_schema());

  write_file(resources.path() / "migrations" / "consolidated_schema.sql", schema_with_marker("from_resources"));
  loc.use_working_directory = true;
  auto db = start(loc);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(has_table(db->pool, "from_resources"));
  EXPECT_FALSE(has_table(db->pool, "from_cwd"));
}

TEST_F(Startup, UnreadableSchemaFileFailsWithoutFallingBack) {
  fs::create_directories(resources.path() / "migrations" / "consolidated_schema.sql");  // a folder: reading fails
  ResourceLocator loc;
  loc.resource_dir = resources.path();
  // A missing file passes the turn to the next source, but a path that exists and cannot be read
  // ends the start.
  auto db = start(loc);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::DatabaseError);
  EXPECT_TRUE(db.error().message().starts_with("Failed to read migration file: ")) << db.error().message();
}

TEST_F(Startup, SchemaIsAppliedAtomically) {
  // The failing statement comes last, so the 56 before it have already run and have to be rolled
  // back with it.
  write_file(resources.path() / "migrations" / "consolidated_schema.sql",
             std::string(embedded_schema()) + "\nINSERT INTO no_such_table VALUES (1);\n");
  ResourceLocator loc;
  loc.resource_dir = resources.path();
  auto db = start(loc);
  ASSERT_FALSE(db.has_value());
  // Statements are counted from 1. Both numbers follow the embedded schema, 56 statements plus the
  // one added here, so a statement added to the schema changes them.
  EXPECT_TRUE(db.error().message().starts_with("Failed to execute statement 57 of 57: no such table: no_such_table"))
      << db.error().message();
  // No half schema: the file holds no table, so the next start applies the schema again.
  {
    // Opening read-only creates no file, so this also needs the failed start to have left one.
    SQLite::Database check((data / "appdata.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(check, "SELECT count(*) FROM sqlite_master");
    q.executeStep();
    EXPECT_EQ(q.getColumn(0).getInt(), 0);
  }
  auto retry = start();
  ASSERT_TRUE(retry.has_value()) << retry.error().display();
  EXPECT_TRUE(retry->schema_applied);
}

TEST_F(Startup, ShippedResourcesAreFoundBesideTheTestProgram) {
  vantrel::test_support::ScopedEnv unset("VANTREL_RESOURCE_DIR", std::nullopt);
  auto loc = ResourceLocator::from_environment();
  ASSERT_TRUE(loc.resource_dir.has_value());
  auto schema = loc.in_resource_dir("migrations/consolidated_schema.sql");
  ASSERT_TRUE(schema.has_value());
  // The shipped file and the embedded copy must stay identical, so a change to one needs the same
  // change to the other.
  EXPECT_EQ(read_text_file(*schema).value(), embedded_schema());
  EXPECT_TRUE(loc.in_resource_dir("migrations/features/history_state_v1.sql").has_value());
  // Joining a folder with an absolute path gives the absolute path alone in std::filesystem, so a
  // plain join would leave the resource folder and find this file.
  EXPECT_FALSE(loc.in_resource_dir("/etc/passwd").has_value());

  vantrel::test_support::ScopedEnv given("VANTREL_RESOURCE_DIR", resources.path().string());
  EXPECT_EQ(ResourceLocator::from_environment().resource_dir, resources.path());
}

// One data folder for the database, the instance lock and the logs, whatever the environment
// lacks: without HOME it is the account's home, as the cache folder is.
TEST_F(Startup, DataDirectoryFollowsXdgThenHomeThenTheAccount) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_TRUE(account && account->pw_dir);
  // getpwuid returns storage that a later call may overwrite, so the path is copied out before
  // app_local_data_dir() runs.
  const fs::path account_data = fs::path(account->pw_dir) / ".local" / "share" / "com.vantrel";
  // A relative value counts as unset and passes the turn on: a relative XDG_DATA_HOME leads to
  // HOME, a relative HOME to the account. In the first row /nowhere would show up in the result if
  // HOME were preferred.
  struct Case {
    const char* what;
    std::optional<std::string> data_home, home;
    fs::path expected;
  } cases[] = {
      {"XDG_DATA_HOME", root.path().string(), "/nowhere", root.path() / "com.vantrel"},
      {"a relative XDG_DATA_HOME", "relative/path", root.path().string(), root.path() / ".local" / "share" / "com.vantrel"},
      {"no HOME", std::nullopt, std::nullopt, account_data},
      {"a relative HOME", std::nullopt, "relative/home", account_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vantrel::test_support::ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    vantrel::test_support::ScopedEnv home("HOME", c.home);
    auto dir = utils::app_local_data_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.expected);
  }
}

TEST_F(Startup, PermissionsOfTheDataDirectoryAndDatabaseFiles) {
  auto mode = [](const fs::path& p) {
    // Zeroed first, so a failed stat yields mode 0, which matches no expected value. The mask
    // drops the file type: 0100600 becomes 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // Without the database only the directory changes, stray side files stay as they are.
  fs::create_directories(data);
  write_file(data / "appdata.db-wal", "");
  // Set explicitly, because the mode of a newly written file depends on the umask.
  fs::permissions(data / "appdata.db-wal", fs::perms(0600), fs::perm_options::replace);
  ASSERT_TRUE(ensure_db_permissions(data).has_value());
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "appdata.db-wal"), 0600u);

  write_file(data / "appdata.db", "");
  fs::permissions(data / "appdata.db", fs::perms(0600), fs::perm_options::replace);
  ASSERT_TRUE(ensure_db_permissions(data).has_value());
  EXPECT_EQ(mode(data / "appdata.db"), 0600u);
  EXPECT_EQ(mode(data / "appdata.db-wal"), 0600u);
  EXPECT_FALSE(fs::exists(data / "appdata.db-shm"));

  fs::path created = root.path() / "new" / "dir";
  ASSERT_TRUE(ensure_db_permissions(created).has_value());
  EXPECT_EQ(mode(created), 0700u);
}

class LegacyStore : public Startup {
 protected:
  fs::path store = data / "vantrel.store.json";
  std::optional<std::string> value(const DatabaseServices& db, const char* key) {
    return run(db.settings->get_value(key)).value();
  }
};

TEST_F(LegacyStore, ImportsAbsentKeysAsJsonTextAndRemovesTheFile) {
  write_file(store, R"({"state_v1": {"b": 2, "a": [1, "x"]}, "other": 5})");
  // The import is part of the start itself. The value is stored as compact JSON text with its
  // object keys sorted, so b before a in the file becomes a before b.
  auto db = start();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(value(*db, "state_v1"), std::optional<std::string>(R"({"a":[1,"x"],"b":2})"));
  EXPECT_EQ(value(*db, "shortcut_preferences_v1"), std::nullopt);
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(LegacyStore, ExistingKeysWinAndTheFileGoes) {
  auto db = start();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(run(db->settings->set_value("state_v1", "kept")).has_value());
  write_file(store, R"({"state_v1": "new", "shortcut_preferences_v1": "\"quoted\""})");
  ASSERT_TRUE(run(migrate_legacy_frontend_store_to_sqlite(data, db->settings)).has_value());
  EXPECT_EQ(value(*db, "state_v1"), std::optional<std::string>("kept"));
  // A JSON string keeps its own quotes and escapes: the value in the file is 8 characters long,
  // the word and its two quotes, and the stored text has 12.
  EXPECT_EQ(value(*db, "shortcut_preferences_v1"), std::optional<std::string>(R"("\"quoted\"")"));
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(LegacyStore, NothingToImportOrInvalidJsonKeepsTheFile) {
  auto db = start();
  ASSERT_TRUE(db.has_value());
  // A null under a known key, a root that is no object, and text that does not parse: each counts
  // as success without an import, so the file stays.
  for (const char* text : {R"({"state_v1": null, "x": 1})", "[1, 2]", "{not json"}) {
    write_file(store, text);
    ASSERT_TRUE(run(migrate_legacy_frontend_store_to_sqlite(data, db->settings)).has_value()) << text;
    EXPECT_TRUE(fs::exists(store)) << text;
    EXPECT_EQ(value(*db, "state_v1"), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace vantrel::db_utils::testing
