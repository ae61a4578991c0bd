// Window close requests and the one bounded shutdown.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "app_state/child_registry.hpp"
#include "app_state/program_ending.hpp"
#include "app_setup/startup.hpp"
#include "dictation/dictation.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "services/session_cache.hpp"
#include "services/terminal_manager.hpp"

namespace vantrel::app_setup {
namespace {

const log::Logger* logger() { return log::get("app::app_setup"); }

std::atomic<bool> g_shutdown_started{false};

runtime::Task<void> session_half(framework::AppHandle app) {
  auto flush = services::flush_session_cache_on_shutdown(std::move(app));
  co_await std::move(flush);
}

runtime::Task<void> terminal_half(framework::AppHandle app) {
  auto cleanup = services::cleanup_terminal_sessions_on_shutdown(std::move(app));
  co_await std::move(cleanup);
}

// A recording dictation's FFmpeg finishes its file rather than being killed.
runtime::Task<void> dictation_half(framework::AppHandle app) {
  auto stop = dictation::stop_recording_for_exit(std::move(app));
  co_await std::move(stop);
}

// The halves side by side within one task; done when all are.
runtime::Task<void> cleanup_on_shutdown(framework::AppHandle app) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (session_half(app) && terminal_half(app) && dictation_half(app));
}

// SIGTERM, SIGINT and SIGHUP: the handler writes the signal's number into a pipe that a watcher
// thread reads once the application is set up. Before that (nothing to save yet) a signal ends
// the process as it would without the handler.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_watched{false};
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_termination_signal(int number) {
  if (!g_signal_watched.load()) {
    ::signal(number, SIG_DFL);
    ::raise(number);
    return;
  }
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// The end has begun: whoever must stop now is told (the program's single-instance listener).
void announce_the_end(const framework::AppHandle& app) {
  if (auto ending = app.try_state<app_state::ProgramEnding>()) ending->begin();
}

}  // namespace

void request_shutdown(const framework::AppHandle& app) {
  // One shutdown at a time: a close during the shutdown starts nothing more.
  if (g_shutdown_started.exchange(true)) return;
  announce_the_end(app);
  (void)app.emit("app-will-close", nullptr);
  runtime::spawn(graceful_shutdown(app), "graceful-shutdown");
}

void install_termination_signals() {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The reading end blocks in the watcher; the writing end never blocks the handler.
  ::fcntl(g_signal_pipe[0], F_SETFL, ::fcntl(g_signal_pipe[0], F_GETFL) & ~O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kTerminationSignals) ::sigaction(number, &action, nullptr);
}

void watch_termination_signals(const framework::AppHandle& app) {
  if (g_signal_pipe[0] < 0 || g_signal_watched.exchange(true)) return;
  std::thread([app, fd = g_signal_pipe[0]] {
    for (;;) {
      unsigned char number = 0;
      ssize_t n = ::read(fd, &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      logger()->info("Signal {} received: shutting down", ::strsignal(number));
      // The same route as the last window's close, from the event loop.
      app.run_on_event_loop([app] { request_shutdown(app); });
    }
  }).detach();  // blocked in read until the process ends
}

void handle_window_event(const framework::AppHandle& app, const std::shared_ptr<framework::Window>& window,
                         framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEventKind::close_requested) return;
  event.prevent_close();
  // The recording overlay has no title bar: a window-manager close key must not end the program.
  if (window && window->label() == "hud") {
    (void)window->hide();
    return;
  }
  if (auto prefs = background_prefs();
      prefs && (prefs->background_run_enabled || prefs->minimize_to_tray_on_close)) {
    if (window) (void)window->hide();
    if (prefs->show_notifications) {
      auto env = app.try_state<StartupEnvironment>();
      if (env && env->options.notify)
        env->options.notify("Vantrel is still running", "The app is running in the system tray.");
    }
    return;
  }
  request_shutdown(app);
}

runtime::Task<void> graceful_shutdown(framework::AppHandle app) {
  g_shutdown_started.store(true);
  announce_the_end(app);
  auto env = app.try_state<StartupEnvironment>();
  std::chrono::milliseconds bound = env ? env->options.shutdown_bound : std::chrono::milliseconds(5000);
  auto cleanup = cleanup_on_shutdown(app);
  bool completed = co_await runtime::with_timeout(bound, std::move(cleanup));
  if (completed)
    logger()->info("Shutdown cleanup completed successfully");
  else
    logger()->warn("Shutdown cleanup timed out after {} seconds", bound.count() / 1000);
  app_state::kill_registered_children();
  logger()->info("Exiting application");
  app.exit(0);
}

}  // namespace vantrel::app_setup
