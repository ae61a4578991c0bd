/*
 * Checks which log lines a filter in SPDLOG_LEVEL lets through. The table test runs this same
 * binary again for each filter, with only the LogChild test selected, and turns the child's
 * standard error into a set of "target level" strings to compare with a set built from thresholds.
 * The last test stays in this process and rereads the changed variable while holding a logger it
 * already had.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "runtime/process.hpp"
#include "headless/process_guards.hpp"
#include "headless/scoped_env.hpp"

namespace vantrel::log {
namespace {

using namespace std::chrono_literals;

const char* const kTargets[] = {"app::jobs::dispatcher", "app::jobs::queue", "app::db::pool"};

// Runs only inside the child started by the filter test: one line per target and level.
TEST(LogChild, WriteSampleLines) {
  // In an ordinary run the variable is absent and the test skips; lines_written sets it for the
  // child.
  if (!std::getenv("VANTREL_LOG_CHILD")) GTEST_SKIP() << "runs as the child of LogFilter tests";
  for (const char* target : kTargets) {
    const Logger* l = get(target);
    l->trace("sample");
    l->debug("sample");
    l->info("sample");
    l->warn("sample");
    l->error("sample");
  }
}

// "target level" for every line the child wrote to standard error.
std::set<std::string> lines_written(const std::optional<std::string>& filter) {
  auto env = runtime::current_environment();
  // An inherited filter must not reach the child, or the case without a filter would test that one
  // instead. An empty string is still set, so unset and empty stay separate cases.
  env.erase("SPDLOG_LEVEL");
  if (filter) env["SPDLOG_LEVEL"] = *filter;
  env["VANTREL_LOG_CHILD"] = "1";
  runtime::ProcessOptions o;
  o.program = std::filesystem::read_symlink("/proc/self/exe");
  o.args = {"--gtest_filter=LogChild.WriteSampleLines"};
  o.env = std::move(env);
  o.stdin_mode = runtime::Stdio::null;
  auto run = runtime::block_on(runtime::run_and_capture(o, 60s));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stdout_text : run.error().display());
  std::set<std::string> out;
  // With no child the set is empty, which matches no case in the table, so the comparison fails
  // too.
  if (!run) return out;
  std::istringstream lines(run->stderr_text);
  std::string line;
  while (std::getline(lines, line)) {
    // "<timestamp> <level> <target>: <message>"
    std::istringstream fields(line);
    std::string time, level, target, message;
    fields >> time >> level >> target >> message;
    EXPECT_EQ(message, "sample") << line;
    // Only the colon that ends the field goes; those inside "app::db::pool" stay.
    if (target.ends_with(':')) target.pop_back();
    out.insert(target + " " + level);
  }
  return out;
}

// Each pair gives a target and its lowest written level: {q, "warning"} yields "app::jobs::queue
// warning" and "app::jobs::queue error". Levels are spelled as the log prints them, so "warning"
// here answers to "warn" in a filter. A target left out must write nothing.
std::set<std::string> expect(std::initializer_list<std::pair<const char*, const char*>> target_levels) {
  static const char* const kLevels[] = {"trace", "debug", "info", "warning", "error"};
  std::set<std::string> out;
  for (auto [target, from] : target_levels) {
    bool on = false;
    for (const char* level : kLevels) {
      if (std::string(level) == from) on = true;
      if (on) out.insert(std::string(target) + " " + level);
    }
  }
  return out;
}

TEST(LogFilter, PerTargetFiltersDecideWhatIsWritten) {
  const char* d = "app::jobs::dispatcher";
  const char* q = "app::jobs::queue";
  const char* p = "app::db::pool";
  struct Case {
    std::optional<std::string> filter;
    std::set<std::string> written;
  };
  const Case cases[] = {
      {std::nullopt, expect({{d, "error"}, {q, "error"}, {p, "error"}})},  // no filter: errors only
      {"", expect({{d, "error"}, {q, "error"}, {p, "error"}})},
      {"warn,app::jobs::dispatcher=debug", expect({{d, "debug"}, {q, "warning"}, {p, "warning"}})},
      {"app::jobs=trace", expect({{d, "trace"}, {q, "trace"}})},  // unmatched targets write nothing
      {"INFO, app::db=off", expect({{d, "info"}, {q, "info"}})},
      {"error,app::jobs::dispatcher", expect({{d, "trace"}, {q, "error"}, {p, "error"}})},
      {"app::jobs=debug,app::jobs::queue=error", expect({{d, "debug"}, {q, "error"}})},  // longest match
      {"warn,app::db=loud", expect({{d, "warning"}, {q, "warning"}, {p, "warning"}})},  // bad entry left out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_written(c.filter), c.written) << "SPDLOG_LEVEL=" << c.filter.value_or("(unset)");
  }
}

TEST(LogFilter, ReadingTheEnvironmentAgainUpdatesExistingLoggers) {
  // The filter read again from the restored variable, however the test ends.
  vantrel::test_support::OnScopeExit reread([] { init_from_env(); });
  // Declared after reread, so destroyed before it: the variable is back by the time init_from_env
  // runs again.
  vantrel::test_support::ScopedEnv level("SPDLOG_LEVEL", "error");
  const Logger* l = get("app::runtime::log_test");
  init_from_env();
  EXPECT_FALSE(l->enabled(Level::warn));
  EXPECT_TRUE(l->enabled(Level::error));

  ::setenv("SPDLOG_LEVEL", "off,app::runtime=debug", 1);
  init_from_env();
  EXPECT_TRUE(l->enabled(Level::debug));
  EXPECT_FALSE(l->enabled(Level::trace));
  // The bare "off" covers targets no entry matches, even at critical.
  EXPECT_FALSE(get("app::other::thing")->enabled(Level::critical));
}

}  // namespace
}  // namespace vantrel::log
