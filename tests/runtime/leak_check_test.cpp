// The test programs' check for what a test leaves behind (their main, in tests/support/test_main):
// leak_probe.cpp's tests, run in a process of their own per case, must fail the program exactly
// when a test left the time scale, the wall clock or a periodic task changed, name the test and
// what it left, and undo it before the next test.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "headless/hang_guard.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::runtime {
namespace {

struct LeakCase {
  const char* name;
  const char* filter;  // the probe's tests, in the order they run
  int exit_code;
  const char* reported;  // on standard error; empty: nothing reported
};

class LeakCheck : public ::testing::TestWithParam<LeakCase> {};

TEST_P(LeakCheck, FailsTheProgramExactlyWhenATestLeftSomethingBehind) {
  const auto& c = GetParam();
  ProcessOptions options;
  options.program = VANTREL_LEAK_PROBE;
  options.args = {std::string("--gtest_filter=") + c.filter, "--gtest_color=no"};
  options.env = current_environment();
  options.stdin_mode = Stdio::null;
  auto run = block_on(run_and_capture(std::move(options), test_support::kHangGuard));
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_FALSE(run->timed_out);
  const std::string out = run->stdout_text + run->stderr_text;
  EXPECT_EQ(run->status.to_string(), "exit status: " + std::to_string(c.exit_code)) << out;
  if (*c.reported) {
    EXPECT_NE(run->stderr_text.find(c.reported), std::string::npos) << out;
  } else {
    EXPECT_EQ(out.find("[  LEAKED  ]"), std::string::npos) << out;
  }
  // Every test of the probe passed: the program's failure is the check's alone.
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Probe, LeakCheck,
    ::testing::Values(
        LeakCase{"TimeScale", "Leaks.TimeScale:Later.*", 1,
                 "[  LEAKED  ] Leaks.TimeScale left the runtime's time scale at 4.0"},
        LeakCase{"WallClock", "Leaks.WallClock:Later.*", 1, "[  LEAKED  ] Leaks.WallClock left a fixed wall clock"},
        LeakCase{"PeriodicTask", "Leaks.PeriodicTask:Later.*", 1,
                 "[  LEAKED  ] Leaks.PeriodicTask left the periodic task \"probe-ticker\" running"},
        LeakCase{"NothingLeft", "Clean.*:Later.*", 0, ""}),
    [](const ::testing::TestParamInfo<LeakCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::runtime
