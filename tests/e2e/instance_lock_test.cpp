// One running program per data folder, on the real program. Later starts on the data folder of a
// running program hand over to it and end with 0, whatever their XDG_RUNTIME_DIR (set, unset,
// refused like /tmp, another private one) or XDG_CACHE_HOME says, and a job the running program
// is working on survives them untouched (not failed, a queued one not taken a second time). A
// running program stopped with SIGSTOP holds no later start: each ends by itself at its bound
// (not later, by its own measure), with the start's message, and changes nothing in the data
// folder.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "headless/eventually.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using Env = std::map<std::string, std::optional<std::string>>;

// The hand-over's stated bound (kHandOverWait), and the guard of each wait for a start's end:
// only against a hang, generous for a machine four times oversubscribed.
constexpr auto kBound = 30s;
constexpr auto kHangGuard = 180s;

// How much later than its bound a start gave up, as it logged it.
std::optional<std::chrono::milliseconds> gave_up_after_bound(const std::string& log) {
  static const std::regex line("This start gave up ([0-9]+) ms after its bound");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return std::chrono::milliseconds(std::stoll(m[1].str()));
}

// The most a start's last wake-up may come after its bound on a busy machine: far below a
// further wait (seconds), far above a wake-up's usual delay (milliseconds).
constexpr std::chrono::milliseconds kWakeUpMargin{2000};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class InstanceLockTest : public ProgramTest {
 protected:
  // The program's environment on this test's data folder, with `changed` applied last (none:
  // the variable is removed).
  Env environment(const Env& changed) const {
    const fs::path t = temp->path();
    Env env = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", data_home.string()},
        {"XDG_CONFIG_HOME", (t / "config").string()},
        {"XDG_CACHE_HOME", (t / "cache").string()},
        {"XDG_RUNTIME_DIR", (t / "run").string()},
        {"VANTREL_DEV_SERVER_URL", fake_url},
        {"VANTREL_DEV_AUTH_ORIGIN", fake_url},
        {"VANTREL_DEV_RECORDING_CHILD", std::nullopt},
        {"WEBKIT_INSPECTOR_SERVER", std::nullopt},
        {"SPDLOG_LEVEL", "info"},
    };
    for (const auto& [name, value] : changed) env[name] = value;
    return env;
  }

  std::unique_ptr<ChildProcess> start(const std::string& name, const Env& changed, std::vector<std::string> args) {
    ChildProcess::Options o;
    o.argv = {VANTREL_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = environment(changed);
    o.log = temp->path() / (name + ".log");
    o.working_dir = temp->path() / "work";  // no .env file above it
    auto started = ChildProcess::start(o);
    EXPECT_TRUE(started) << started.error();
    return started ? std::make_unique<ChildProcess>(std::move(*started)) : nullptr;
  }

  // The running program (the desktop window), once its job system has recovered what an earlier
  // run left.
  std::unique_ptr<ChildProcess> start_running(const std::string& name, const Env& changed) {
    auto run = start(name, changed, {});
    if (run && !test_support::wait_for_text(run->log(), "Job system started", 120s)) {
      ADD_FAILURE() << "the program did not start its job system\n" << run->log_text();
      return nullptr;
    }
    return run;
  }

  fs::path db_path() const { return data_home / "com.vantrel" / "appdata.db"; }

  // A job the running program works on and one it has queued, written as its job system writes
  // them (the running program has recovered its jobs already, so it leaves both as they are).
  void add_jobs() {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(30000);
    db.exec("INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) "
            "VALUES ('e2e-session', 'e2e', '/tmp', 'hash', 1, 1)");
    db.exec("INSERT INTO background_jobs (id, session_id, task_type, status, prompt, created_at, updated_at) VALUES "
            "('e2e-running', 'e2e-session', 'text_improvement', 'running', 'the running job', 1, 1), "
            "('e2e-queued', 'e2e-session', 'text_improvement', 'queued', 'the queued job', 1, 1)");
  }

  // Each job's status, error and last change.
  std::map<std::string, std::string> jobs() const {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(30000);
    SQLite::Statement q(db, "SELECT id, status, coalesce(error_message, ''), updated_at FROM background_jobs ORDER BY id");
    std::map<std::string, std::string> out;
    while (q.executeStep())
      out[q.getColumn(0).getString()] =
          q.getColumn(1).getString() + " | " + q.getColumn(2).getString() + " | " + q.getColumn(3).getString();
    return out;
  }
};

// Two runs of the program: one with a private runtime folder, one without any; each time later
// starts that differ from it only in their runtime or cache folder hand over to it.
TEST_F(InstanceLockTest, LaterStartsOnOneDataFolderHandOverWhateverTheirRuntimeAndCacheFolders) {
  const fs::path t = temp->path();
  for (const char* dir : {"run-b", "cache-b"}) fs::create_directories(t / dir);
  fs::permissions(t / "run-b", fs::perms::owner_all, fs::perm_options::replace);
  struct Later {
    const char* what;
    Env changed;
  };
  struct Run {
    const char* what;
    Env changed;
    std::vector<Later> later;
  };
  const std::vector<Run> runs = {
      {"with a private runtime folder",
       {},
       {{"without a runtime folder", {{"XDG_RUNTIME_DIR", std::nullopt}}},
        {"with /tmp as runtime folder", {{"XDG_RUNTIME_DIR", "/tmp"}}},
        {"with another private runtime folder", {{"XDG_RUNTIME_DIR", (t / "run-b").string()}}}}},
      {"without a runtime folder",
       {{"XDG_RUNTIME_DIR", std::nullopt}},
       {{"with another cache folder", {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", (t / "cache-b").string()}}},
        {"with a private runtime folder", {}}}},
  };
  int started = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    auto first = start_running("first-" + std::to_string(++started), run.changed);
    ASSERT_TRUE(first);
    ASSERT_NO_FATAL_FAILURE(add_jobs());
    const auto jobs_before = jobs();
    ASSERT_EQ(jobs_before.size(), 2u);
    std::size_t handed = 0;
    for (const auto& later : run.later) {
      SCOPED_TRACE(later.what);
      auto second = start("later-" + std::to_string(++started), later.changed, {"--headless"});
      ASSERT_TRUE(second);
      auto code = second->wait_exit(kHangGuard);
      EXPECT_TRUE(code) << "the later start still runs\n" << second->log_text();
      EXPECT_EQ(count_of(second->log_text(), "Connecting to database"), 0u) << second->log_text();
      EXPECT_EQ(jobs(), jobs_before) << "a later start changed the running program's jobs";
      if (!code) break;  // a second program on the data folder: the rest would only repeat it
      EXPECT_EQ(*code, 0) << second->log_text();
      // This start's own line, not only the first one's.
      ++handed;
      EXPECT_TRUE(test_support::eventually(
          [&] { return count_of(first->log_text(), "Another instance tried to launch") >= handed; }, kHangGuard));
      EXPECT_EQ(count_of(first->log_text(), "Another instance tried to launch"), handed) << first->log_text();
    }
    if (HasFailure()) break;
    EXPECT_TRUE(first->running()) << first->log_text();
    ASSERT_TRUE(first->signal(SIGTERM));
    auto ended = first->wait_exit(kHangGuard);
    ASSERT_TRUE(ended) << first->log_text();
    EXPECT_EQ(*ended, 0) << first->log_text();
    // The next run would recover them as left by an earlier run: it gets jobs of its own.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(30000);
    db.exec("DELETE FROM background_jobs WHERE session_id = 'e2e-session'");
    db.exec("DELETE FROM sessions WHERE id = 'e2e-session'");
  }
}

// Resumes the stopped program however the test ends, before the fixture ends it.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

// Once every thread of `pid` has stopped: kill() returns when SIGSTOP is sent, and a thread busy
// on another core may still write for a moment after.
bool wait_until_stopped(pid_t pid) {
  return test_support::eventually(
      [pid] {
        std::error_code ec;
        bool all = true;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
             it.increment(ec)) {
          std::ifstream stat(it->path() / "stat");
          std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          const auto close = text.rfind(')');  // the state follows the command's name
          if (close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'T' && text[close + 2] != 't'))
            all = false;
        }
        return !ec && all;
      },
      kHangGuard);
}

// The names, sizes and times of what lies in the data folder.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), folder).string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                                                     "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST_F(InstanceLockTest, AStoppedProgramHoldsNoLaterStartBeyondItsBound) {
  auto first = start_running("first", {});
  ASSERT_TRUE(first);
  const fs::path data = data_home / "com.vantrel";
  ASSERT_TRUE(first->signal(SIGSTOP));
  Resume resume{first->pid()};
  ASSERT_TRUE(wait_until_stopped(first->pid())) << "the program did not stop";
  const auto before = listing(data);

  // Four starts half a second apart, as a user who clicks again and again.
  std::vector<std::unique_ptr<ChildProcess>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(start("later-" + std::to_string(i), {}, {"--headless"}));
    ASSERT_TRUE(later.back());
    std::this_thread::sleep_for(500ms);
  }
  for (auto& start : later) {
    auto code = start->wait_exit(kHangGuard);
    ASSERT_TRUE(code) << "a start waits on the stopped program beyond its bound\n" << start->log_text();
    EXPECT_EQ(*code, 1) << start->log_text();
    const std::string log = start->log_text();
    EXPECT_NE(log.find("Vantrel could not make sure that no other copy of it is running"), std::string::npos) << log;
    EXPECT_NE(log.find("does not answer on"), std::string::npos) << log;
    EXPECT_NE(log.find("within " + std::to_string(std::chrono::milliseconds(kBound).count()) + " ms"), std::string::npos)
        << log;
    // It set its bound when it found the lock held, and gave up at it: how late, it measured on
    // its own clock right after its last wait, so only that wake-up counts, never the start of
    // the process or this test's own wait. A start that waited once more past its bound (5 s,
    // say) is that much late.
    EXPECT_EQ(count_of(log, "this start hands over to it within 30000 ms"), 1u) << log;
    const auto late = gave_up_after_bound(log);
    ASSERT_TRUE(late) << "the start did not say when it gave up\n" << log;
    EXPECT_LT(*late, kWakeUpMargin) << "the start waited past its bound\n" << log;
  }
  EXPECT_EQ(listing(data), before) << "a start that could not hand over changed the data folder";

  // Resumed, the program runs on and takes the next start.
  ASSERT_TRUE(first->signal(SIGCONT));
  auto next = start("next", {}, {"--headless"});
  ASSERT_TRUE(next);
  auto code = next->wait_exit(kHangGuard);
  ASSERT_TRUE(code) << next->log_text();
  EXPECT_EQ(*code, 0) << next->log_text();
  EXPECT_TRUE(test_support::wait_for_text(first->log(), "Another instance tried to launch", 60s)) << first->log_text();
  // The starts that gave up while it was stopped are not taken for hand-overs once it resumes.
  EXPECT_EQ(count_of(first->log_text(), "Another instance tried to launch"), 1u) << first->log_text();
  EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace vantrel::e2e
