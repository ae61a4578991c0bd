// SIGTERM, SIGINT and SIGHUP end the application the way closing its last window does: the
// close event, the bounded shutdown, exit code 0. Also when closing the window would only hide it
// (background run on): a logout must end the program, not leave it to be killed.

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "startup_fixture.hpp"

namespace vantrel::startup_test {
namespace {

class TerminationSignal : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignal, TakesTheShutdownRouteAndExitsWithZero) {
  seed_database({"INSERT OR REPLACE INTO app_settings(key, value) VALUES ('background_run_enabled', 'true');"});
  app_setup::install_termination_signals();  // as the entry point does before any thread
  start();
  ASSERT_TRUE(app().ready());
  ASSERT_TRUE(wait_for_log("Background initialization completed"));

  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  auto code = app().wait_for_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the application did not end after the signal\n" << log_text();
  EXPECT_EQ(*code, 0);
  std::size_t will_close = 0;
  for (const auto& e : backend().events_for("main"))
    if (e.name == "app-will-close") ++will_close;
  EXPECT_EQ(will_close, 1u);
  EXPECT_TRUE(log_in_order({"received: shutting down", "Shutdown cleanup completed successfully", "Exiting application"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

}  // namespace
}  // namespace vantrel::startup_test
