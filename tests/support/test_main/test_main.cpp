// The main of every test program. A test may leave tasks in flight on the shared runtime (the
// dictation's preparation, a transcription, a reaper of a child): the runtime stops before main
// returns, so none of them resumes while the exit destroys the statics they read. A runtime
// thread still busy at the bound (a blocking job that does not return) ends the process at once
// with the tests' outcome, without the static clean-up.

//
// A test that ends with the runtime's time scale or wall clock still changed, or with a periodic
// task it started still scheduled (a reset or a stop skipped by a failure half-way), is named on
// standard error, the change is undone (the task cancelled) so that it poisons no later test, and
// the program fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace {

namespace rt = vantrel::runtime;

class ProcessStateCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { serial_at_start_ = rt::last_interval_serial(); }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (const double scale = rt::time_scale(); scale != 1.0) {
      report(test, "the runtime's time scale at " + std::to_string(scale));
      rt::set_time_scale(1.0);
    }
    // Off the real clock by more than a second: a fixed instant was left in place.
    const auto off = rt::system_now() - std::chrono::system_clock::now();
    if (off > std::chrono::seconds(1) || off < -std::chrono::seconds(1)) {
      report(test, "a fixed wall clock");
      rt::set_system_now_override(std::nullopt);
    }
    // Schedules of the program's own (started before this test) are not the test's to stop.
    for (const auto& on : rt::scheduled_intervals()) {
      if (on.serial <= serial_at_start_) continue;
      report(test, "the periodic task \"" + on.name + "\" running");
      on.handle.cancel();
    }
  }
  bool leaked() const { return leaked_; }

 private:
  void report(const ::testing::TestInfo& test, const std::string& what) {
    leaked_ = true;
    std::fprintf(stderr, "[  LEAKED  ] %s.%s left %s behind (undone now)\n", test.test_suite_name(), test.name(),
                 what.c_str());
  }
  bool leaked_ = false;
  std::uint64_t serial_at_start_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  auto* check = new ProcessStateCheck;  // owned by the listener list
  ::testing::UnitTest::GetInstance()->listeners().Append(check);
  int code = RUN_ALL_TESTS();
  if (code == 0 && check->leaked()) code = 1;
  return vantrel::runtime::exit_after_shutdown(code);
}
