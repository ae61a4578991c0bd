/*
 * Checks how a SQL script is cut into statements and how the pieces then run inside one
 * transaction. The plain tests hand text to split_sqlite_script and compare the resulting list,
 * for small cases and for the embedded schema. The fixture tests send scripts through
 * execute_script_in_transaction on a pool over a database file in a temporary folder, then query
 * the same pool to see what was committed or rolled back. Error messages carry a statement number
 * and a shortened preview, so the cutting rule of utf8_preview is tested here as well.
 */
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "db_utils/embedded_schema.hpp"
#include "db_utils/migration_utils.hpp"

namespace vantrel::db_utils::testing {
namespace {

// One script and the pieces it must give. A piece keeps its closing semicolon and the comments
// inside or before it, while white space around it is dropped.
struct SplitCase {
  const char* name;
  std::string script;
  std::vector<std::string> expected;
};

// A semicolon ends a statement unless it stands in a literal, a quoted identifier, a comment or a
// trigger body. In the CASE row the first "END;" closes the CASE and must not cut; the second,
// right after a semicolon, closes the trigger. In the backslash row the literal ends after the
// backslash, so the next semicolon cuts, and the quote after b then opens a literal that never
// closes, which keeps "b'; SELECT 2;" in one piece.
TEST(SplitSqliteScript, TableOfCases) {
  const std::vector<SplitCase> cases = {
      {"empty", "", {}},
      {"white space only", " \n\t  ", {}},
      {"last statement without semicolon", "SELECT 1; SELECT 2", {"SELECT 1;", "SELECT 2"}},
      {"lone semicolon", "  ;  ", {";"}},
      {"semicolon in single quotes", "INSERT INTO t VALUES ('a;b'); SELECT 1;",
       {"INSERT INTO t VALUES ('a;b');", "SELECT 1;"}},
      {"semicolon in double-quoted identifier", "SELECT \"a;b\" FROM t; SELECT 2;",
       {"SELECT \"a;b\" FROM t;", "SELECT 2;"}},
      {"semicolon in line comment", "SELECT 1 -- a;b\n; SELECT 2;", {"SELECT 1 -- a;b\n;", "SELECT 2;"}},
      {"semicolon in block comment", "SELECT /* ; */ 1; SELECT 2;", {"SELECT /* ; */ 1;", "SELECT 2;"}},
      {"doubled quote", "SELECT 'it''s; fine'; SELECT 2;", {"SELECT 'it''s; fine';", "SELECT 2;"}},
      // A backslash is an ordinary character in SQL: the literal ends at the next quote.
      {"backslash before quote", "SELECT 'a\\'; b'; SELECT 2;", {"SELECT 'a\\';", "b'; SELECT 2;"}},
      {"quote in comment does not open a literal", "-- it's\nSELECT 1; SELECT 2;", {"-- it's\nSELECT 1;", "SELECT 2;"}},
      {"trigger body stays whole",
       "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN UPDATE t SET x = 1; END; SELECT 1;",
       {"CREATE TRIGGER tr AFTER UPDATE ON t BEGIN UPDATE t SET x = 1; END;", "SELECT 1;"}},
      {"keywords in any case",
       "create Trigger tr after update on t begin update t set x = 1; eNd; select 1;",
       {"create Trigger tr after update on t begin update t set x = 1; eNd;", "select 1;"}},
      {"temporary trigger", "CREATE TEMP TRIGGER tr AFTER UPDATE ON t BEGIN SELECT 1; SELECT 2; END; SELECT 3;",
       {"CREATE TEMP TRIGGER tr AFTER UPDATE ON t BEGIN SELECT 1; SELECT 2; END;", "SELECT 3;"}},
      {"drop trigger is a plain statement", "DROP TRIGGER IF EXISTS tr; SELECT 1;",
       {"DROP TRIGGER IF EXISTS tr;", "SELECT 1;"}},
      {"create in an earlier comment starts nothing", "-- create things\nDROP TRIGGER IF EXISTS tr; SELECT 1;",
       {"-- create things\nDROP TRIGGER IF EXISTS tr;", "SELECT 1;"}},
      {"an END closing CASE inside a trigger body",
       "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN UPDATE t SET x = CASE WHEN 1 THEN 2 END; END; SELECT 1;",
       {"CREATE TRIGGER tr AFTER UPDATE ON t BEGIN UPDATE t SET x = CASE WHEN 1 THEN 2 END; END;", "SELECT 1;"}},
      {"semicolon in bracketed and backquoted identifiers", "SELECT [a;b], `c;d` FROM t; SELECT 2;",
       {"SELECT [a;b], `c;d` FROM t;", "SELECT 2;"}},
      {"unterminated block comment holds the rest", "SELECT 1; /* ; SELECT 2;", {"SELECT 1;", "/* ; SELECT 2;"}},
      {"comments after the last statement are kept", "SELECT 1; -- done", {"SELECT 1;", "-- done"}},
      {"leading comments belong to the statement", "-- first\n\n/* more */ SELECT 1;\n",
       {"-- first\n\n/* more */ SELECT 1;"}},
      {"non-ASCII text is kept", "SELECT 'größe;ü'; SELECT 'ç';", {"SELECT 'größe;ü';", "SELECT 'ç';"}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the printed name
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(split_sqlite_script(c.script), c.expected) << c.name;
}

// The checks go by position, so a statement added to or taken from the schema changes the count
// and may shift the indexes below.
TEST(SplitSqliteScript, SchemaYieldsItsFiftySixStatements) {
  auto statements = split_sqlite_script(embedded_schema());
  // ASSERT stops the test here on a wrong count, before statements[55] could be read past the end.
  ASSERT_EQ(statements.size(), 56u);
  EXPECT_TRUE(statements[0].starts_with("-- Consolidated SQL Schema for Vantrel\n"
                                        "-- This file standardizes the database schema between the desktop and core "
                                        "applications"));
  EXPECT_TRUE(statements[0].ends_with("PRAGMA foreign_keys = ON;"));
  EXPECT_TRUE(statements[53].ends_with("DROP TRIGGER IF EXISTS trg_terminal_sessions_updated_at;"));
  // The DROP just before must be a piece of its own, and this CREATE must hold its whole body: the
  // UPDATE inside it and the final "END;" are looked for in the same piece.
  EXPECT_NE(statements[54].find("CREATE TRIGGER trg_terminal_sessions_updated_at"), std::string::npos);
  EXPECT_NE(statements[54].find("UPDATE terminal_sessions SET updated_at"), std::string::npos);
  EXPECT_TRUE(statements[54].ends_with("END;"));
  EXPECT_NE(statements[55].find("INSERT OR REPLACE INTO key_value_store"), std::string::npos);
}

// The folder is declared before the pool because the pool opens a file in it; members are
// destroyed in reverse order, so the fixture lets go of the pool first.
class ScriptRunner : public ::testing::Test {
 protected:
  test_support::TempFolder dir;
  DbPoolPtr pool = open_pool(dir.path() / "script.db");

  // Counts tables from SQLite's own catalogue. The database starts without tables, so 0 after a
  // failed script means that its CREATE TABLE statements were undone too.
  long long tables() { return query_int(pool, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"); }
};

// Statements cut where SQLite ends them also run: a trigger whose body holds CASE ... END and
// identifiers holding ";".
TEST_F(ScriptRunner, ScriptsSplitLikeSqliteRun) {
  auto r = run(execute_script_in_transaction(pool,
                                             "CREATE TABLE t (x, [a;b], `c;d`);\n"
                                             "-- create the trigger next\n"
                                             "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n"
                                             "  UPDATE t SET x = CASE WHEN new.x = 1 THEN 2 ELSE 3 END WHERE rowid = new.rowid;\n"
                                             "END;\n"
                                             "INSERT INTO t (x, [a;b], `c;d`) VALUES (1, 'a;b', 'it''s;');"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The row goes in with x = 1 and the trigger's CASE turns that into 2. Reading 2 shows that the
  // trigger was created whole and fired on the INSERT; a value of 1 would mean it never ran.
  EXPECT_EQ(query_int(pool, "SELECT x FROM t"), 2);
}

// Both scripts split into an empty list, and having nothing to run counts as success, not as an
// error.
TEST_F(ScriptRunner, EmptyScriptCommitsAnEmptyTransaction) {
  EXPECT_TRUE(run(execute_script_in_transaction(pool, "")).has_value());
  EXPECT_TRUE(run(execute_script_in_transaction(pool, "  \n ")).has_value());
}

TEST_F(ScriptRunner, FailingStatementRollsBackEverythingAndNamesItsPlace) {
  // Tables a and b already exist inside the transaction when the third statement fails. SQLite
  // rolls back schema changes like data, so the count below must be 0. The "of 5" in the message
  // includes the two statements after the failing one.
  auto r = run(execute_script_in_transaction(pool,
                                             "CREATE TABLE a (x);\n"
                                             "CREATE TABLE b (x);\n"
                                             "INSERT INTO missing VALUES (1);\n"
                                             "CREATE TABLE c (x);\n"
                                             "CREATE TABLE d (x);"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(r.error().message(),
            "Failed to execute statement 3 of 5: no such table: missing\nStatement: INSERT INTO missing VALUES (1);");
  EXPECT_EQ(tables(), 0);
}

TEST_F(ScriptRunner, PreviewOfTheFailingStatementIsCutAtTwoHundredBytes) {
  // Runs a statement that must fail and returns the preview from its error message. The marker
  // "\nStatement: " is 12 bytes long, hence the offset.
  auto failing = [&](std::string statement) {
    auto r = run(execute_script_in_transaction(pool, statement));
    EXPECT_FALSE(r.has_value());
    std::string m = r ? std::string() : r.error().message();
    return m.substr(m.find("\nStatement: ") + 12);
  };
  // Builds a statement of exactly `total` bytes: filler while it fits, then single letters, with
  // two bytes kept for the closing quote and semicolon. The opening text is 33 bytes, so a total
  // of 200 takes 165 letters.
  auto padded = [](std::size_t total, std::string filler) {
    std::string s = "SELECT * FROM missing WHERE x = '";
    while (s.size() + filler.size() + 2 <= total) s += filler;
    while (s.size() + 2 < total) s += "a";
    return s + "';";
  };
  std::string exact = padded(200, "a");
  ASSERT_EQ(exact.size(), 200u);
  // Exactly 200 bytes is still within the limit, so the statement comes back unchanged and without
  // dots.
  EXPECT_EQ(failing(exact), exact);

  std::string longer = padded(201, "a");
  ASSERT_EQ(longer.size(), 201u);
  // One byte over the limit: the final semicolon is lost and three dots are added on top of the
  // 200 bytes, so the preview is longer than the statement was.
  EXPECT_EQ(failing(longer), longer.substr(0, 200) + "...");

  // A two-byte character across the 200-byte mark is left out whole.
  std::string multi = "SELECT * FROM missing WHERE x = '" + std::string(166, 'a') + "\xC3\xA9" + "tail';";
  // Makes sure the test hits the boundary: 33 bytes of opening text and 166 letters put the first
  // byte of the character at index 199 and its second at 200, just past the cut.
  ASSERT_EQ(static_cast<unsigned char>(multi[199]), 0xC3);
  EXPECT_EQ(failing(multi), multi.substr(0, 199) + "...");
}

// A "create" in a comment before DROP TRIGGER starts no trigger body: SQLite ends the DROP at its
// ";", so both statements run, none dropped.
TEST_F(ScriptRunner, StatementsAfterACommentedCreateAllRun) {
  auto r = run(execute_script_in_transaction(pool,
                                             "-- create the table again\n"
                                             "DROP TRIGGER IF EXISTS tr; CREATE TABLE kept (x);"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The table exists only if the statement after the DROP ran as a statement of its own.
  EXPECT_EQ(tables(), 1);
  // A failure now names the second of two statements.
  auto failed = run(execute_script_in_transaction(pool,
                                                  "-- create the table again\n"
                                                  "DROP TRIGGER IF EXISTS tr; INSERT INTO missing VALUES (1);"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("Failed to execute statement 2 of 2"), std::string::npos)
      << failed.error().message();
}

TEST_F(ScriptRunner, TriggersAndTrailingCommentsRun) {
  // The comment after the last semicolon becomes a piece without any SQL in it, and running that
  // piece must not fail the script.
  auto r = run(execute_script_in_transaction(pool,
                                             "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, touched INTEGER);\n"
                                             "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN\n"
                                             "  UPDATE t SET touched = 1 WHERE id = NEW.id;\n"
                                             "END;\n"
                                             "INSERT INTO t (id, n) VALUES (1, 0);\n"
                                             "UPDATE t SET n = 5; -- fires the trigger\n"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The INSERT leaves touched at NULL and the UPDATE sets only n, so a 1 can come from nothing but
  // the trigger.
  EXPECT_EQ(query_int(pool, "SELECT touched FROM t WHERE id = 1"), 1);
}

// The limit counts bytes, not characters, and the dots are not part of it. In the last case a
// limit of 3 falls inside the two-byte character, so the cut moves back to 2 bytes.
TEST(Utf8Preview, KeepsShortTextAndCutsOnCharacterBoundaries) {
  EXPECT_EQ(utf8_preview("abc", 3), "abc");
  EXPECT_EQ(utf8_preview("abcd", 3), "abc...");
  EXPECT_EQ(utf8_preview("ab\xC3\xA9", 3), "ab...");
}

}  // namespace
}  // namespace vantrel::db_utils::testing
