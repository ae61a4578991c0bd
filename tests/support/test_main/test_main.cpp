// The main of every test program. A test may leave tasks in flight on the shared runtime (the
// dictation's preparation, a transcription, a reaper of a child): the runtime stops before main
// returns, so none of them resumes while the exit destroys the statics they read. A runtime
// thread still busy at the bound (a blocking job that does not return) ends the process at once
// with the tests' outcome, without the static clean-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int code = RUN_ALL_TESTS();
  return vantrel::runtime::exit_after_shutdown(code);
}
