/*
 * Checks how session edits travel from the in-memory cache to the sessions table, and how rows are
 * read back. The repository tests put rows in with plain SQL, call SessionRepository and compare
 * the columns. The cache tests load a row into SessionCache, edit the cached copy and call
 * flush_with, which writes the due entries through the repository. An entry is due from a change
 * until a write has stored that change. The last test lets the application's timer loop and its
 * shutdown step do the flushing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "db_utils/session_repository.hpp"
#include "persistence_test_support.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "services/session_cache.hpp"
#include "headless/hang_guard.hpp"
#include "headless/process_guards.hpp"

namespace vantrel::db_utils::testing {
namespace {

using namespace std::chrono_literals;
using models::Session;

// A fresh database in its own folder with a repository on its pool. The members build on each
// other in declaration order, so that order must stay.
struct SessionDb {
  test_support::TempFolder dir;
  DatabaseServices db = fresh_database(dir.path());
  std::shared_ptr<SessionRepository> repo = std::make_shared<SessionRepository>(db.pool);

  // Writes the row without the repository, so a test can store forms such as NULL or one path per
  // line, and choose the timestamps itself.
  void insert(const std::string& id, std::int64_t updated_at, const char* included, const char* excluded) {
    // A null pointer becomes the SQL word NULL without quotes; other text becomes a quoted
    // literal.
    auto lit = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
    exec(db.pool, "INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at, "
                  "included_files, force_excluded_files) VALUES ('" +
                      id + "', 'n', '/p', 'h', 1, " + std::to_string(updated_at) + ", " + lit(included) + ", " +
                      lit(excluded) + ")");
  }
  std::string column(const std::string& id, const std::string& col) {
    return query_text(db.pool, "SELECT " + col + " FROM sessions WHERE id = '" + id + "'");
  }
};

// The cached copy of a row made by SessionDb::insert. Its name differs from the stored 'n', so the
// name column shows whether a write took place.
Session cached(const std::string& id, std::int64_t updated_at, std::vector<std::string> inc, std::vector<std::string> exc) {
  Session s;
  s.id = id;
  s.name = "renamed";
  s.project_directory = "/p";
  s.project_hash = "h";
  s.created_at = 1;
  s.updated_at = updated_at;
  s.included_files = std::move(inc);
  s.force_excluded_files = std::move(exc);
  return s;
}

// With a newer row, the included files are the sorted union of both lists minus the cached
// exclusions: stored x, z and cached y without z give x, y. The exclusions come from the cache
// alone, so the stored q goes. When the row is not newer, the cached lists replace the stored
// ones.
TEST(SessionRepository, MergeOfCachedAndStoredFileLists) {
  struct Case {
    const char* name;
    std::int64_t stored_at, cached_at;
    const char* stored_inc;
    const char* stored_exc;
    std::vector<std::string> cached_inc, cached_exc;
    std::string want_inc, want_exc;
  };
  // In the line-per-path case the text yields a and b after trimming and dropping blank lines;
  // with the cached c and without the excluded b, a and c remain. For the mixed units,
  // 1'700'000'001 s is 1'700'000'001'000 ms, later than the row's 1'700'000'000'000, so the cache
  // wins; compared as bare numbers the row would look newer.
  const Case cases[] = {
      {"equal times: the cache wins", 100, 100, R"(["x","z"])", R"(["q"])", {"y"}, {"z"}, R"(["y"])", R"(["z"])"},
      {"row newer: union minus cached exclusions", 200, 100, R"(["x","z"])", R"(["q"])", {"y"}, {"z"},
       R"(["x","y"])", R"(["z"])"},
      {"row newer, stored NULL", 200, 100, nullptr, nullptr, {"b", "a", "c"}, {"c"}, R"(["a","b"])", R"(["c"])"},
      {"row newer, one path per line", 200, 100, "a\n b \n\n", nullptr, {"c"}, {"b"}, R"(["a","c"])", R"(["b"])"},
      {"empty results", 200, 100, nullptr, nullptr, {}, {}, "[]", "[]"},
      // A row written in milliseconds is not newer than a cached copy a second later in seconds.
      {"units: row in ms, cache in s", 1'700'000'000'000, 1'700'000'001, R"(["old"])", nullptr, {"new"}, {},
       R"(["new"])", "[]"},
      {"units: row in s, cache in ms", 1'700'000'002, 1'700'000'001'000, R"(["old"])", nullptr, {"new"}, {},
       R"(["new","old"])", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, since all of them insert the same id.
    SessionDb s;
    s.insert("s1", c.stored_at, c.stored_inc, c.stored_exc);
    Session in = cached("s1", c.cached_at, c.cached_inc, c.cached_exc);
    // Kept to show that update_session leaves its argument alone; the new timestamp comes back in
    // the returned session.
    const Session before = in;
    auto written = run(s.repo->update_session(in));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(s.column("s1", "included_files"), c.want_inc);
    EXPECT_EQ(s.column("s1", "force_excluded_files"), c.want_exc);
    EXPECT_EQ(s.column("s1", "name"), "renamed");
    // Thirteen digits mean milliseconds, whatever unit the row or the cached copy used before.
    EXPECT_EQ(s.column("s1", "updated_at").size(), 13u);
    EXPECT_EQ(std::to_string(written->updated_at), s.column("s1", "updated_at"));
    EXPECT_EQ(in, before);
  }
}

TEST(SessionRepository, MissingRowIsAnErrorAndChangesNothing) {
  SessionDb s;
  auto r = run(s.repo->update_session(cached("gone", 1, {"a"}, {})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: Session not found for update: gone");
  // The connection went back without an open transaction: another writer is not kept waiting.
  s.insert("s2", 5, nullptr, nullptr);
  // The one row is s2: the failed update did not create "gone" either.
  EXPECT_EQ(query_int(s.db.pool, "SELECT count(*) FROM sessions"), 1);
}

TEST(SessionRepository, RowsThatDoNotDecodeAreSkippedAndLogged) {
  SessionDb s;
  s.insert("good-old", 10, nullptr, R"(["b","a"])");
  s.insert("good-new", 30, "x\ny", nullptr);
  // SQLite keeps the text 'abc' even in an integer column, so the row is stored and fails later,
  // when created_at is decoded.
  exec(s.db.pool, "INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) "
                  "VALUES ('broken', 'n', '/p', 'h', 'abc', 20)");
  ::testing::internal::CaptureStderr();
  auto all = run(s.repo->get_all_sessions());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // The newest row comes first: updated_at 30 before 10. The paths within a list keep their stored
  // order, as "b", "a" below shows.
  EXPECT_EQ((*all)[0].id, "good-new");
  EXPECT_EQ((*all)[0].included_files, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*all)[1].id, "good-old");
  EXPECT_TRUE((*all)[1].included_files.empty());
  EXPECT_EQ((*all)[1].force_excluded_files, (std::vector<std::string>{"b", "a"}));
  EXPECT_NE(log.find("Failed to process session with id 'broken': "), std::string::npos) << log;

  // Asking for one session is stricter than listing: a row that does not decode is an error here,
  // while an unknown id succeeds with an empty optional.
  auto one = run(s.repo->get_session_by_id("broken"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), ErrorKind::SqlError);
  auto none = run(s.repo->get_session_by_id("nobody"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The session cache's debug lines, written to a file while this lives (standard error goes
// there meanwhile); the log filter and standard error are put back however the test ends.
class CacheDebugLines {
 public:
  explicit CacheDebugLines(std::filesystem::path file) : file_(std::move(file)) {
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // optional keeps "not set" apart from "set to nothing", so the destructor can restore either.
    if (const char* old = std::getenv("SPDLOG_LEVEL")) old_filter_ = old;
    ::setenv("SPDLOG_LEVEL", "app::services::session_cache=debug", 1);
    // The logger takes its filter from the environment, so this has to follow the setenv.
    vantrel::log::init_from_env();
    // Text still buffered belongs to the old standard error and must leave before descriptor 2 is
    // redirected.
    std::fflush(stderr);
    // dup2 closes the old descriptor 2, so this duplicate is what the destructor uses to bring it
    // back.
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Undoes the constructor: the flush sends the last buffered lines to the file, then descriptor 2
  // goes back, and the logger is set up again once the old filter is in place.
  ~CacheDebugLines() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    if (old_filter_)
      ::setenv("SPDLOG_LEVEL", old_filter_->c_str(), 1);
    else
      ::unsetenv("SPDLOG_LEVEL");
    vantrel::log::init_from_env();
  }
  // A copy would restore standard error and close the saved descriptor a second time.
  CacheDebugLines(const CacheDebugLines&) = delete;
  CacheDebugLines& operator=(const CacheDebugLines&) = delete;

  // Opens the file anew on each call, so lines written since the last look are seen.
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits for a line that holds `part` (the deadline only guards against a hang).
  bool wait_for(const std::string& part) const {
    // Looks again every millisecond and gives up with false after 120 seconds.
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms))
      if (text().find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::filesystem::path file_;
  std::optional<std::string> old_filter_;
  int saved_ = -1;
};

// A cache loaded with the row s1, whose files are a and b. Loading leaves the entry not due, so a
// test begins with nothing to write.
class Cache : public ::testing::Test {
 protected:
  SessionDb s;
  services::SessionCache cache;
  void SetUp() override {
    s.insert("s1", 1'700'000'000, R"(["a","b"])", nullptr);
    ASSERT_TRUE(run(cache.initialize_from_repository(s.repo)).has_value());
  }
  // A failed ASSERT in this helper ends the helper, not the test that called it.
  void edit(std::function<void(Session&)> fn) { ASSERT_TRUE(run(cache.update("s1", std::move(fn)))); }
  bool due() { return run(cache.entry("s1"))->due(); }
};

// Each write stamps the row with a new time. If the cached copy then looked older than the row,
// the merge would take the union of both lists and the "a" removed by the second edit would
// return; the empty list at the end rules that out.
TEST_F(Cache, ARemovedFileStaysRemovedOverSeveralWrites) {
  edit([](Session& x) { x.included_files = {"a"}; });
  ASSERT_TRUE(run(cache.flush_with(s.repo)).has_value());
  EXPECT_EQ(s.column("s1", "included_files"), R"(["a"])");
  EXPECT_FALSE(due());
  edit([](Session& x) { x.included_files = {}; });
  ASSERT_TRUE(run(cache.flush_with(s.repo)).has_value());
  EXPECT_EQ(s.column("s1", "included_files"), "[]");
}

TEST_F(Cache, AChangeDuringTheWriteIsWrittenAtTheNextPass) {
  edit([](Session& x) { x.name = "first"; });
  // Another writer holds the database's write lock, so the pass waits inside its transaction.
  SQLite::Database blocker((s.dir.path() / "appdata.db").string(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and leave
  // the pass free to finish.
  blocker.exec("BEGIN IMMEDIATE");
  // Must exist before the pass starts, or the line that the test waits for could be logged before
  // the capture.
  CacheDebugLines lines(s.dir.path() / "cache.log");
  auto pass = std::async(std::launch::async, [&] { return run(cache.flush_with(s.repo)); });
  // The pass has taken what it writes; its write cannot end before the commit below.
  ASSERT_TRUE(lines.wait_for("Flushing 1 dirty sessions")) << lines.text();
  edit([](Session& x) { x.name = "second"; });  // the cache is not locked while the write waits
  blocker.exec("COMMIT");
  ASSERT_TRUE(pass.get().has_value());
  EXPECT_EQ(s.column("s1", "name"), "first");
  // The pass wrote "first", but the entry changed after it was taken. Marking it as written at the
  // end of the pass would lose "second", so it stays due for the next one.
  EXPECT_TRUE(due());
  ASSERT_TRUE(run(cache.flush_with(s.repo)).has_value());
  EXPECT_EQ(s.column("s1", "name"), "second");
  EXPECT_FALSE(due());
}

TEST_F(Cache, AFailedWriteStaysDueAndTheOthersAreWritten) {
  s.insert("s2", 1'700'000'000, nullptr, nullptr);
  // Loads again because s2 was inserted after SetUp had filled the cache.
  ASSERT_TRUE(run(cache.initialize_from_repository(s.repo)).has_value());
  edit([](Session& x) { x.name = "kept"; });
  ASSERT_TRUE(run(cache.update("s2", [](Session& x) { x.name = "written"; })));
  // Removed behind the cache's back, so the repository finds no row to update for s1.
  exec(s.db.pool, "DELETE FROM sessions WHERE id = 's1'");
  ::testing::internal::CaptureStderr();
  // The pass as a whole succeeds: a session that cannot be written is logged and stays due, and s2
  // is still written.
  ASSERT_TRUE(run(cache.flush_with(s.repo)).has_value());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Flush failed for s1: Database error: Session not found for update: s1"), std::string::npos) << log;
  EXPECT_TRUE(due());
  EXPECT_EQ(s.column("s2", "name"), "written");
  EXPECT_FALSE(run(cache.entry("s2"))->due());
}

TEST_F(Cache, TheWaitForADueEntryEndsAtOnceWhenOneIsDueAndOtherwiseAtTheNextChange) {
  ASSERT_TRUE(run(cache.initialize_from_repository(s.repo)).has_value());
  std::atomic<bool> woke = false;
  // Runs on its own thread because the wait blocks until an entry is due.
  auto waiter = std::async(std::launch::async, [&] {
    run(cache.wait_until_due());
    woke = true;
  });
  // Nothing is due: the wait goes on (a clean cache gives the write-back loop nothing to wake for).
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(woke.load());
  edit([](Session& x) { x.name = "changed"; });
  EXPECT_EQ(waiter.wait_for(test_support::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(woke.load());
  run(cache.wait_until_due());  // still due: returns at once
  // The write clears the due entry, so the next wait has to block again.
  ASSERT_TRUE(run(cache.flush_with(s.repo)).has_value());
  auto again = std::async(std::launch::async, [&] { run(cache.wait_until_due()); });
  EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
  // No data changes here: asking for a flush is enough to make the entry due and end the wait.
  ASSERT_TRUE(run(cache.request_flush("s1")));
  EXPECT_EQ(again.wait_for(test_support::kHangGuard), std::future_status::ready);
}

TEST(SessionCacheLoop, FlushesOnItsTimerAndAtShutdown) {
  SessionDb s;
  s.insert("s1", 1'700'000'000, nullptr, nullptr);
  auto app = make_app();
  auto cache = std::make_shared<services::SessionCache>();
  // The cache and the repository are registered first, since the start and shutdown calls receive
  // nothing but the app.
  app.manage(cache);
  app.manage(s.repo);
  vantrel::test_support::ScopedTimeScale fast(0.01);  // 680 ms ticks every 6.8 ms
  auto loop = run(services::initialize_session_cache(app));
  ASSERT_TRUE(loop.has_value()) << loop.error().display();
  vantrel::test_support::StartedLoop ticks(*loop);
  EXPECT_EQ(run(cache->size()), 1u);
  ASSERT_TRUE(run(cache->update("s1", [](Session& x) { x.name = "by timer"; })));
  EXPECT_TRUE(test_support::eventually([&] { return s.column("s1", "name") == "by timer"; }));
  // The loop stops before the second edit. Otherwise a tick could write "at shutdown" and the test
  // would pass without the shutdown flush doing anything.
  ASSERT_TRUE(ticks.stop());
  fast.set(1.0);
  ASSERT_TRUE(run(cache->update("s1", [](Session& x) { x.name = "at shutdown"; })));
  run(services::flush_session_cache_on_shutdown(app));
  EXPECT_EQ(s.column("s1", "name"), "at shutdown");
  EXPECT_FALSE(run(cache->entry("s1"))->due());
}

}  // namespace
}  // namespace vantrel::db_utils::testing
