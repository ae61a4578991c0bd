/*
 * Follows migration rules from their source to the list chosen for an upgrade. Rules are parsed
 * from JSON or taken from the built-in list, and the first source that yields a list wins.
 * Selection then filters them by stored and current version, by markers in key_value_store and by
 * columns already present, and sorts the rest by priority. No migration script is run here, but
 * selection does write markers for rules whose column exists.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "db_test_support.hpp"
#include "db_utils/migration_system.hpp"

namespace vantrel::db_utils::testing {
namespace {

// Reduces rules to their ids in list order, so one comparison checks both which rules are there
// and how they are sorted.
std::vector<std::string> ids(const std::vector<MigrationRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

TEST(MigrationRules, BuiltInRulesInTheirOrder) {
  auto rules = MigrationSystem::builtin_rules();
  ASSERT_EQ(ids(rules), (std::vector<std::string>{"add_error_logs", "billing_v2", "history_state_v1",
                                                  "add_history_versions", "performance_indexes"}));
  EXPECT_EQ(rules[0].from_version, "<1.1.0");
  EXPECT_EQ(rules[1].required, true);
  EXPECT_EQ(rules[2].run_if_absent_column, (RunIfAbsentColumn{"sessions", "task_history_current_index"}));
  EXPECT_EQ(rules[3].priority, 31);
  EXPECT_EQ(rules[4].migration_file, "migrations/optimizations/indexes.sql");
}

// The JSON file and the built-in list hold the same rules twice, so a change to one has to be made
// in the other as well.
TEST(MigrationRules, ShippedRulesFileEqualsTheBuiltInRules) {
  auto text = read_text_file(source_tree() / "migrations" / "migration_rules.json");
  ASSERT_TRUE(text.has_value());
  auto rules = MigrationSystem::parse_rules(*text);
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(*rules, MigrationSystem::builtin_rules());
}

// nullopt in expected_ids means that parsing must fail, while an empty vector means that it must
// succeed with no rules.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::vector<std::string>> expected_ids;
};

// A bad rule is dropped on its own and its neighbours stay: with "priority": "5" on b, the result
// is a and c. If rules are given but none is valid, the whole parse fails, whereas an empty array
// is a valid list of none.
TEST(MigrationRules, ParsingTableOfCases) {
  const std::vector<ParseCase> cases = {
      {"empty array yields no rules", R"({"migrations": []})", std::vector<std::string>{}},
      {"nested array root", R"([[{"id": "a", "migration_file": "a.sql"}]])", std::vector<std::string>{"a"}},
      {"bad priority is left out",
       R"({"migrations": [{"id": "a", "migration_file": "a.sql"}, {"id": "b", "migration_file": "b.sql", "priority": "5"},
                          {"id": "c", "path": "c.sql"}]})",
       std::vector<std::string>{"a", "c"}},
      {"fractional priority rejected",
       R"({"migrations": [{"id": "a", "migration_file": "a.sql", "priority": 1.5}, {"id": "b", "migration_file": "b.sql"}]})",
       std::vector<std::string>{"b"}},
      {"path and migration_file together rejected",
       R"({"migrations": [{"id": "a", "migration_file": "a.sql", "path": "b.sql"}, {"id": "b", "path": "b.sql"}]})",
       std::vector<std::string>{"b"}},
      {"required as string rejected",
       R"({"migrations": [{"id": "a", "migration_file": "a.sql", "required": "yes"}, {"id": "b", "migration_file": "b.sql"}]})",
       std::vector<std::string>{"b"}},
      {"array form", R"({"migrations": [["a", "a.sql", "*", ">=1.0.0", null, true, 3, ["sessions", "x"]]]})",
       std::vector<std::string>{"a"}},
      {"array form without description rejected", R"({"migrations": [["a", "a.sql"]]})", std::nullopt},
      {"array form too long rejected", R"({"migrations": [["a", "a.sql", "*", "*", null, true, 3, null, 9]]})",
       std::nullopt},
      {"no migrations member", R"({"rules": []})", std::nullopt},
      {"no valid rule", R"({"migrations": [{"id": 5}]})", std::nullopt},
      {"not JSON", R"({"migrations": [)", std::nullopt},
      {"trailing characters", R"({"migrations": []} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rules = MigrationSystem::parse_rules(c.text);
    // Stops at a mismatch, because expected_ids is dereferenced below whenever parsing succeeded.
    ASSERT_EQ(rules.has_value(), c.expected_ids.has_value()) << c.name;
    if (rules) {
      EXPECT_EQ(ids(*rules), *c.expected_ids) << c.name;
    }
  }
}

// The array form goes by position: id, file, two version patterns, description, required,
// priority, condition. The condition may be an object, as here, or a pair, as in the table above.
// The object form fills what it leaves out with "*" for both patterns, false and 0, and priorities
// may be negative.
TEST(MigrationRules, DefaultsOfAMinimalRuleAndTheArrayForm) {
  auto rules = MigrationSystem::parse_rules(
      R"({"migrations": [{"id": "a", "path": "a.sql"}, ["b", "b.sql", "1.*", "2.*", "desc", true, -4, {"table": "t", "column": "c"}]]})");
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0], (MigrationRule{"a", "a.sql", "*", "*", std::nullopt, false, 0, std::nullopt}));
  EXPECT_EQ((*rules)[1], (MigrationRule{"b", "b.sql", "1.*", "2.*", "desc", true, -4, RunIfAbsentColumn{"t", "c"}}));
}

// The working directory belongs to the whole process. It is saved on construction and restored in
// TearDown, which runs before the temporary folders are destroyed, so the process is not left
// inside a deleted one.
class RuleSources : public ::testing::Test {
 protected:
  test_support::TempFolder resources, work;
  fs::path saved_cwd = fs::current_path();
  void TearDown() override { fs::current_path(saved_cwd); }
  // Writes a single rule whose id names the folder it came from, so a test can tell which source
  // was used.
  void rules_at(const fs::path& base, const std::string& id) {
    write_file(base / "migrations" / "migration_rules.json",
               R"({"migrations": [{"id": ")" + id + R"(", "migration_file": "x.sql"}]})");
  }
};

TEST_F(RuleSources, ResourceDirectoryThenWorkingDirectoryThenBuiltIn) {
  ResourceLocator loc;
  loc.resource_dir = resources.path();
  loc.use_working_directory = true;
  fs::current_path(work.path());
  // Five is the length of the built-in list, while the files written here hold one rule each.
  EXPECT_EQ(ids(MigrationSystem::load_migration_rules(loc)).size(), 5u);  // nothing anywhere

  rules_at(work.path(), "from_cwd");
  EXPECT_EQ(ids(MigrationSystem::load_migration_rules(loc)), std::vector<std::string>{"from_cwd"});

  loc.use_working_directory = false;  // the working directory only behind the switch
  EXPECT_EQ(ids(MigrationSystem::load_migration_rules(loc)).size(), 5u);

  loc.use_working_directory = true;
  rules_at(resources.path(), "from_resources");
  EXPECT_EQ(ids(MigrationSystem::load_migration_rules(loc)), std::vector<std::string>{"from_resources"});

  // A file that yields no list passes to the next source.
  write_file(resources.path() / "migrations" / "migration_rules.json", R"({"other": 1})");
  // The resource file exists but has no rules, so the search goes on to the working directory and
  // not straight to the built-in list.
  EXPECT_EQ(ids(MigrationSystem::load_migration_rules(loc)), std::vector<std::string>{"from_cwd"});
}

// The database has the current schema, so conditions are checked against real tables. While
// resources is empty the built-in rules apply; a test that writes a rules file there replaces
// them.
class Selection : public ::testing::Test {
 protected:
  test_support::TempFolder dir, resources;
  DatabaseServices db = fresh_database(dir.path());
  ResourceLocator loc() {
    ResourceLocator l;
    l.resource_dir = resources.path();
    return l;
  }
  // Returns an empty list on failure too, but the failed expectation is recorded first, so an
  // error cannot pass for an expected empty selection.
  std::vector<std::string> select(std::string stored, std::string current) {
    auto r = run(MigrationSystem::get_applicable_migrations(db.pool, loc(), stored, current));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? ids(*r) : std::vector<std::string>{};
  }
};

TEST_F(Selection, BuiltInRulesOnACurrentSchemaSelectOnlyTheIndexes) {
  // 1.1.0 is not below 1.1.0, so add_error_logs drops out, and this upgrade is outside the range
  // of billing_v2.
  EXPECT_EQ(select("1.1.0", "1.2.15"), std::vector<std::string>{"performance_indexes"});
  // Both column-conditioned rules were skipped and marked.
  EXPECT_EQ(query_text(db.pool, "SELECT value FROM key_value_store WHERE key = 'migration_history_state_v1_applied'"),
            "true");
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM key_value_store WHERE key = 'migration_add_history_versions_applied'"),
            1);
  // 1.0.9 is below 1.1.0 and brings add_error_logs back. Selecting a rule does not mark it as
  // applied, which is why performance_indexes turns up in each of these calls.
  EXPECT_EQ(select("1.0.9", "1.2.15"), (std::vector<std::string>{"add_error_logs", "performance_indexes"}));
  EXPECT_EQ(select("1.5.0", "2.0.0"), (std::vector<std::string>{"billing_v2", "performance_indexes"}));
}

TEST_F(Selection, SortsByPriorityKeepsTheFirstOfEachIdAndHonoursConditions) {
  write_file(resources.path() / "migrations" / "migration_rules.json", R"({"migrations": [
    {"id": "dup", "migration_file": "a.sql", "priority": 50},
    {"id": "ten", "migration_file": "b.sql", "priority": 10},
    {"id": "dup", "migration_file": "c.sql", "priority": 5},
    {"id": "same_a", "migration_file": "d.sql", "priority": 10},
    {"id": "absent_table", "migration_file": "e.sql", "run_if_absent_column": {"table": "no_such_table", "column": "x"}},
    {"id": "present", "migration_file": "f.sql", "run_if_absent_column": {"table": "SESSIONS", "column": "NAME"}}
  ]})");
  // Sorting comes before removing duplicates: the dup with priority 5 wins although the one with
  // 50 is listed first, and so it lands ahead of ten. Equal priorities keep their file order.
  // absent_table has the default priority 0, and a missing table counts as a missing column.
  EXPECT_EQ(select("1.0.0", "1.3.0"), (std::vector<std::string>{"absent_table", "dup", "ten", "same_a"}));
  // SESSIONS.NAME matches sessions.name regardless of case, so this rule is skipped and marked.
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM key_value_store WHERE key = 'migration_present_applied'"), 1);
  // Default patterns ("*") match no pre-release version.
  EXPECT_EQ(select("1.0.0", "1.3.0-beta.1"), std::vector<std::string>{});
}

TEST_F(Selection, TableNameIsBoundNotPastedIntoSql) {
  write_file(resources.path() / "migrations" / "migration_rules.json", R"({"migrations": [
    {"id": "evil", "migration_file": "a.sql",
     "run_if_absent_column": {"table": "sessions'); DROP TABLE sessions; --", "column": "id"}}
  ]})");
  // The whole text is taken as the name of a table that does not exist, so the column counts as
  // absent and the rule is selected. The count below shows that the DROP inside it was not
  // executed.
  EXPECT_EQ(select("1.0.0", "1.2.15"), std::vector<std::string>{"evil"});
  EXPECT_EQ(query_int(db.pool, "SELECT count(*) FROM sqlite_master WHERE name = 'sessions'"), 1);
}

}  // namespace
}  // namespace vantrel::db_utils::testing
