/*
 * Checks how terminal output and session ends reach the terminal_sessions table, first by calling
 * the repository directly and then through the manager above it. TerminalDb gives each test a new
 * database, which the tests fill and read with plain SQL. The Flusher cases run the periodic
 * flusher with sped-up ticks while the test moves an overridden wall clock, so they wait for a
 * state to appear before checking it. The last case goes from restore through recorded output to
 * the cleanup at close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db_utils/terminal_repository.hpp"
#include "headless/process_guards.hpp"
#include "persistence_test_support.hpp"
#include "runtime/runtime.hpp"
#include "services/terminal_manager.hpp"

namespace vantrel::db_utils::testing {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: the database is made in dir and the repository takes the pool
// of db. Destruction runs the other way, so the folder is the last to go.
struct TerminalDb {
  test_support::TempFolder dir;
  DatabaseServices db = fresh_database(dir.path());
  std::shared_ptr<TerminalRepository> repo = std::make_shared<TerminalRepository>(db.pool);

  void insert(const std::string& id, const std::string& status, std::int64_t created_at, const std::string& log = "") {
    exec(db.pool, "INSERT INTO terminal_sessions (id, session_id, status, created_at, output_log) VALUES ('row-" + id +
                      "', '" + id + "', '" + status + "', " + std::to_string(created_at) + ", '" + log + "')");
  }
  std::string column(const std::string& id, const std::string& col) {
    return query_text(db.pool, "SELECT " + col + " FROM terminal_sessions WHERE session_id = '" + id + "'");
  }
};

TEST(TerminalRepository, OutputCapHoldsForShortAndLongChunks) {
  const std::int64_t cap = kTerminalOutputCapChars;
  struct Case {
    const char* name;
    std::int64_t stored;  // characters already stored ('o')
    std::string chunk;
    std::string want_head;  // the first characters of the result
  };
  // In the second row cap - 8 stored plus 10 new characters is cap + 2, so the two oldest go. In
  // the last row the chunk alone is cap + 4 long, so the stored text and the chunk's own first
  // four characters are dropped.
  const Case cases[] = {
      {"fits", 5, "tail", "ooooo"},
      {"just over: the oldest characters go", cap - 8, std::string(10, 'c'), std::string(5, 'o')},
      {"chunk as long as the cap", 3, std::string(cap, 'c'), "ccccc"},
      {"chunk longer than the cap", 3, std::string("skip") + std::string(cap, 'c'), "ccccc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalDb t;
    t.insert("t1", "running", 1, std::string(c.stored, 'o'));
    ASSERT_TRUE(run(t.repo->append_output("t1", c.chunk, 42)).has_value());
    const std::int64_t want_len = std::min<std::int64_t>(c.stored + static_cast<std::int64_t>(c.chunk.size()), cap);
    EXPECT_EQ(query_int(t.db.pool, "SELECT length(output_log) FROM terminal_sessions"), want_len);
    EXPECT_EQ(t.column("t1", "substr(output_log, 1, 5)"), c.want_head);
    const std::string tail = c.chunk.substr(c.chunk.size() > 20 ? c.chunk.size() - 20 : 0);
    EXPECT_EQ(t.column("t1", "substr(output_log, -" + std::to_string(tail.size()) + ")"), tail);
    EXPECT_EQ(t.column("t1", "last_output_at"), "42");
  }
  // Characters, not bytes: a multi-byte chunk over the cap keeps cap characters.
  TerminalDb t;
  t.insert("t1", "running", 1, "");
  std::string wide;
  // Two bytes for each character, and length() counts characters in a text value, so a cap applied
  // to bytes would leave about half as many.
  for (std::int64_t i = 0; i < cap + 2; ++i) wide += "\xC3\xA9";
  ASSERT_TRUE(run(t.repo->append_output("t1", wide, 1)).has_value());
  EXPECT_EQ(query_int(t.db.pool, "SELECT length(output_log) FROM terminal_sessions"), cap);
}

TEST(TerminalRepository, EndOfSessionAndRestorableSelection) {
  TerminalDb t;
  const std::int64_t now = 1'700'000'000;
  t.insert("running-2h", "running", now - 7200);
  t.insert("completed-1h", "completed", now - 3600);
  t.insert("completed-2d", "completed", now - 2 * 86400);
  t.insert("boundary", "running", now - 86400);
  t.insert("failed", "failed", now - 60);
  // The window is 24 hours with its far edge excluded: boundary is exactly 86400 seconds old and
  // stays out. A failed session is not picked even when it is a minute old, and the newest comes
  // first.
  auto rows = run(t.repo->get_restorable_sessions(now));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].session_id, "completed-1h");
  EXPECT_EQ((*rows)[1].session_id, "running-2h");

  std::string big = "\xC3\xA9" + std::string(600'000, 'x');
  // The third argument decides the status: 0 gives completed, and no value gives failed, even for
  // a row that was completed before.
  ASSERT_TRUE(run(t.repo->save_session_result("running-2h", now, 0, big, "/w")).has_value());
  EXPECT_EQ(t.column("running-2h", "status"), "completed");
  EXPECT_EQ(query_int(t.db.pool, "SELECT length(output_snapshot) FROM terminal_sessions WHERE session_id = 'running-2h'"),
            524'288);
  ASSERT_TRUE(run(t.repo->save_session_result("completed-1h", now, std::nullopt, std::nullopt, std::nullopt)).has_value());
  EXPECT_EQ(t.column("completed-1h", "status"), "failed");
  EXPECT_EQ(utf8_tail("a\xC3\xA9", 1), "");  // never starts inside a character
}

// A repository whose writes fail while a trigger is installed.
void set_failing(const DbPoolPtr& pool, bool failing) {
  // The trigger fires only for updates that name output_log, so other columns can still be
  // changed. ABORT undoes the refused statement, and the stored text stays as it was.
  if (failing)
    exec(pool, "CREATE TRIGGER refuse BEFORE UPDATE OF output_log ON terminal_sessions "
               "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  else
    exec(pool, "DROP TRIGGER refuse");
}

class Flusher : public ::testing::Test {
 protected:
  TerminalDb t;
  std::chrono::system_clock::time_point base = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::shared_ptr<services::TerminalManager> manager;

  void at(int seconds) { runtime::set_system_now_override(base + std::chrono::seconds(seconds)); }
  services::TerminalPersistState state() { return *manager->persist_state("t1"); }
  // Enough flusher ticks for any due write to have happened (1 s ticks run every millisecond).
  void let_ticks_pass() { std::this_thread::sleep_for(40ms); }

  void SetUp() override {
    // The clock has to be set before the restore, since the row is two hours old by this clock but
    // far outside the 24-hour window by the real one.
    at(0);
    t.insert("t1", "running", 1'700'000'000 - 7200, "stored ");
    manager = std::make_shared<services::TerminalManager>(framework::AppHandle{}, t.repo);
    auto restored = run(manager->restore_sessions());
    ASSERT_TRUE(restored.has_value());
    ASSERT_EQ(*restored, std::vector<std::string>{"t1"});
    runtime::set_time_scale(0.001);
    services::TerminalManager::start_periodic_flusher(manager);
    services::TerminalManager::start_periodic_flusher(manager);  // a second call starts nothing
  }
  void TearDown() override {
    runtime::set_time_scale(1.0);
    runtime::set_system_now_override(std::nullopt);
  }
};

TEST_F(Flusher, WritesAtMostEveryTenSecondsAndBacksOffAfterFailures) {
  EXPECT_EQ(t.column("t1", "status"), "restored");
  ASSERT_TRUE(manager->record_output("t1", std::string(100, 'a')));
  at(9);
  let_ticks_pass();
  EXPECT_EQ(state().persisted_len, 7);  // the restored text only
  at(10);
  ASSERT_TRUE(test_support::eventually([&] { return state().persisted_len == 107; }));
  EXPECT_EQ(t.column("t1", "output_log"), "stored " + std::string(100, 'a'));  // not appended twice

  set_failing(t.db.pool, true);
  manager->record_output("t1", "b");
  struct Step {
    int now, backoff, next;
  };
  // The pause doubles from 10 to 20 and 40 seconds and stops at 60 instead of 80; next is now plus
  // the pause. An attempt one second early would show too: at +29 it would give 49, not 50.
  for (Step s : {Step{20, 10, 30}, Step{30, 20, 50}, Step{50, 40, 90}, Step{90, 60, 150}, Step{150, 60, 210}}) {
    at(s.now - 1);
    let_ticks_pass();
    at(s.now);
    ASSERT_TRUE(test_support::eventually([&] { return state().backoff_secs == s.backoff && state().next_attempt_at == 1'700'000'000 + s.next; }))
        << "at +" << s.now << ": backoff " << state().backoff_secs << ", next " << state().next_attempt_at;
  }
  at(209);
  let_ticks_pass();
  EXPECT_EQ(state().next_attempt_at, 1'700'000'210);  // no attempt before the pause ends
  // Writes work again while the clock is still at +209, so the attempt due at +210 succeeds, and
  // the b must have been kept through the five failures.
  set_failing(t.db.pool, false);
  at(210);
  ASSERT_TRUE(test_support::eventually([&] { return state().persisted_len == 108; }));
  EXPECT_EQ(state().backoff_secs, 0);
  EXPECT_EQ(t.column("t1", "output_log"), "stored " + std::string(100, 'a') + "b");
}

TEST_F(Flusher, ACharacterSplitAcrossChunksIsStoredWhole) {
  // C3 is the first byte of a two-byte character and is held back, so 7 + 2 = 9 bytes are
  // persisted. The next chunk completes it and adds one more byte: 9 + 3 = 12.
  manager->record_output("t1", "ab\xC3");
  at(10);
  ASSERT_TRUE(test_support::eventually([&] { return state().persisted_len == 9; }));
  manager->record_output("t1", "\xA9!");
  at(20);
  ASSERT_TRUE(test_support::eventually([&] { return state().persisted_len == 12; }));
  EXPECT_EQ(t.column("t1", "output_log"), "stored ab\xC3\xA9!");
}

TEST(TerminalManager, RestoreOnceAndRecordTheEndAtClose) {
  TerminalDb t;
  const std::int64_t now = 1'700'000'000;
  std::optional<vantrel::test_support::ScopedSystemNow> clock(std::in_place, std::chrono::system_clock::from_time_t(now));
  t.insert("recent", "running", now - 7200, "hello ");
  t.insert("old", "completed", now - 2 * 86400);
  auto manager = std::make_shared<services::TerminalManager>(framework::AppHandle{}, t.repo);
  auto restored = run(manager->restore_sessions());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, std::vector<std::string>{"recent"});
  auto again = std::make_shared<services::TerminalManager>(framework::AppHandle{}, t.repo);
  // The first restore changed the status of the row to restored, so a second manager finds nothing
  // left to take over.
  EXPECT_TRUE(run(again->restore_sessions())->empty());

  manager->record_output("recent", "world");
  // No flusher runs in this test, so the cleanup itself must write the pending output. The session
  // that was still open is then stored as failed.
  ASSERT_TRUE(run(manager->cleanup_all_sessions()).has_value());
  clock.reset();
  EXPECT_EQ(t.column("recent", "output_log"), "hello world");
  EXPECT_EQ(t.column("recent", "output_snapshot"), "hello world");
  EXPECT_EQ(t.column("recent", "status"), "failed");
  EXPECT_EQ(t.column("recent", "ended_at"), std::to_string(now));
  EXPECT_TRUE(manager->session_ids().empty());
}

}  // namespace
}  // namespace vantrel::db_utils::testing
