// The start: setup_app (the globals) on the event loop; run_start_phase (the critical phase and
// the start preferences: what the page's calls need) on the runtime while the loop serves the
// page; finish_start_phase (a failure shown) back on the loop, after which the page's calls run;
// then run_after_start_phase (the tray, the three start-up tasks and, a little later, dictation's
// preparation) on the runtime, behind the calls. Also the second-launch callback and the sign-in attempt clean-up.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "app_state/app_state.hpp"
#include "app_state/child_registry.hpp"
#include "app_setup/entry_environment.hpp"
#include "app_setup/startup.hpp"
#include "dictation/dictation.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/clipboard.hpp"
#include "runtime/interval.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "shortcuts/shortcut_configuration.hpp"
#include "tray/tray_controller.hpp"

namespace vantrel::app_setup {
namespace {

using namespace std::chrono_literals;

const log::Logger* logger() { return log::get("app::app_setup"); }

constexpr std::chrono::seconds kAuthAttemptMaxAge{600};
constexpr std::chrono::seconds kAuthCleanupPeriod{300};
// From the start's last part to dictation's preparation: past the main window's first screen.
constexpr std::chrono::seconds kDictationPreparationDelay{3};

// BG_PREFS: set once by setup_app, then only read.
struct PrefsCell {
  std::shared_mutex lock;
  std::optional<BackgroundPrefs> prefs;
};
PrefsCell& prefs_cell() {
  static PrefsCell cell;
  return cell;
}

// GLOBAL_APP_HANDLE: set once; a second attempt is ignored.
struct HandleCell {
  std::mutex lock;
  framework::AppHandle handle;
  bool set = false;
};
HandleCell& handle_cell() {
  static HandleCell cell;
  return cell;
}

void set_global_app_handle(const framework::AppHandle& app) {
  auto& cell = handle_cell();
  std::lock_guard guard(cell.lock);
  if (cell.set) return;
  cell.handle = app;
  cell.set = true;
}

// A development build may start one stand-in recording child (VANTREL_DEV_RECORDING_CHILD: a
// program path and its arguments, split at blanks, no shell) so the end-to-end runs can check
// that no recording child outlives the program.
void start_development_recording_child() {
  if (!development_build()) return;
  const char* command = std::getenv("VANTREL_DEV_RECORDING_CHILD");
  if (!command || !*command) return;
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string word; split >> word;) words.push_back(word);
  if (words.empty()) return;
  runtime::ProcessOptions options;
  options.program = words.front();
  options.args.assign(words.begin() + 1, words.end());
  options.stdin_mode = runtime::Stdio::null;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  options.kill_on_drop = false;
  options.end_with_parent = true;
  auto started = runtime::Process::start(std::move(options));
  if (!started) {
    logger()->warn("Development recording child could not be started: {}", started.error().display());
    return;
  }
  int pid = started->pid();
  app_state::ChildRegistry::instance().add("development-recording-child", pid);
  logger()->info("Development recording child started (pid {})", pid);
  // The handle is dropped here; the registry (or the kernel at a crash) ends the child.
  static auto* kept = new std::vector<runtime::Process>();  // never destroyed: lives to the exit
  kept->push_back(std::move(*started));
}

runtime::Task<void> prepare_dictation_later(framework::AppHandle app) {
  co_await runtime::sleep_for(kDictationPreparationDelay);
  dictation::install(app, app.try_state<platform::Clipboard>());
}

}  // namespace

std::optional<BackgroundPrefs> background_prefs() {
  auto& cell = prefs_cell();
  std::shared_lock guard(cell.lock);
  return cell.prefs;
}

framework::AppHandle global_app_handle() {
  auto& cell = handle_cell();
  std::lock_guard guard(cell.lock);
  return cell.handle;
}

runtime::Task<BackgroundPrefs> read_background_prefs(framework::AppHandle app) {
  BackgroundPrefs prefs;
  auto settings = app.try_state<db_utils::SettingsRepository>();
  if (!settings) co_return prefs;
  auto flag = [&](const char* key) -> runtime::Task<bool> {
    auto read = settings->get_bool_setting(key);
    auto value = co_await std::move(read);
    co_return value&&* value&&** value;
  };
  prefs.background_run_enabled = co_await flag("background_run_enabled");
  prefs.minimize_to_tray_on_close = co_await flag("minimize_to_tray_on_close");
  prefs.launch_minimized = co_await flag("launch_minimized");
  prefs.show_notifications = co_await flag("show_notifications");
  co_return prefs;
}

std::size_t cleanup_auth_attempts_once(app_state::Auth0StateStore& store, std::chrono::system_clock::time_point now) {
  return store.remove_older_than(kAuthAttemptMaxAge, now);
}

runtime::Task<void> cleanup_auth_attempts_loop(std::shared_ptr<app_state::Auth0StateStore> store) {
  for (;;) {
    cleanup_auth_attempts_once(*store, runtime::system_now());
    log::get("app::app_setup")->debug("Successfully cleaned up old auth attempts");
    co_await runtime::sleep_for(kAuthCleanupPeriod);
  }
}

void handle_second_instance(const framework::AppHandle& app, std::vector<std::string>, std::string) {
  logger()->info("Another instance tried to launch. Focusing existing window.");
  auto main = app.get_window("main");
  if (!main) return;
  // Focusing a hidden window shows nothing: show it first.
  (void)main->show();
  (void)main->set_focus();
}

runtime::Task<void> bootstrap_native_shortcuts(framework::AppHandle app) {
  auto bootstrap = shortcuts::bootstrap_native_shortcuts(std::move(app));
  co_await std::move(bootstrap);
}

Status setup_app(const framework::AppHandle& app) {
  auto env = app.try_state<StartupEnvironment>();
  std::string identifier = env ? env->options.app_identifier : std::string("com.vantrel");
  logger()->info("Starting Vantrel Desktop application");
  logger()->info("App identifier: {}", identifier);
  app.set_activation_policy(framework::ActivationPolicy::regular);
  set_global_app_handle(app);
  logger()->info("Using OS keyring for secure credential storage.");
  return {};
}

runtime::Task<Status> run_start_phase(framework::AppHandle app) {
  auto env = app.try_state<StartupEnvironment>();
  auto critical_phase = run_critical_initialization(app);
  Status critical = co_await std::move(critical_phase);
  // Nothing after the critical phase runs when it failed.
  if (!critical) {
    std::string line = "CRITICAL: Critical initialization failed: " + critical.error().display();
    logger()->error("{}", line);
    co_return fail(AppError::InitializationError(line));
  }

  if (app.try_state<db_utils::SettingsRepository>()) {
    auto read = read_background_prefs(app);
    BackgroundPrefs prefs = co_await std::move(read);
    {
      auto& cell = prefs_cell();
      std::unique_lock guard(cell.lock);
      if (!cell.prefs) cell.prefs = prefs;
    }
    auto current = background_prefs();
    if (auto main = app.get_window("main");
        main && current && current->background_run_enabled && current->launch_minimized)
      (void)main->hide();
  }

  // What the page's first calls and events reach: the clipboard of the clipboard and paste
  // commands, and dictation's listener of the page's activity (the page reports it as it mounts).
  if (env && env->options.clipboard)
    if (auto clipboard = env->options.clipboard(app)) app.manage(std::move(clipboard));
  dictation::ensure_activity_listener(app);
  // From the first call on, a termination signal takes the shutdown's route.
  watch_termination_signals(app);
  co_return Status{};
}

runtime::Task<Status> run_after_start_phase(framework::AppHandle app) {
  // Dictation's preparation (the clipboard and the activity listener registered above are kept)
  // runs FFmpeg and FFprobe once, a few hundred milliseconds of CPU: it waits until the main
  // window has drawn its first screen, so it does not take that time from the web process then.
  // A dictation started before it makes the same check itself.
  runtime::spawn(prepare_dictation_later(app), "dictation-prepare-later");

  // The tray's native icon and menu are built on the loop. Without one the window, the commands
  // and the shortcuts still work: the rest starts all the same and the failure is reported last.
  auto tray = tray::TrayController::init(app);
  if (tray) app.manage(*tray);

  start_development_recording_child();

  runtime::spawn(bootstrap_native_shortcuts(app), "bootstrap-native-shortcuts");
  runtime::spawn(run_background_initialization(app), "background-initialization");
  auto state = app.try_state<app_state::AppState>();
  if (state) runtime::spawn(cleanup_auth_attempts_loop(state->auth0_state_store()), "auth-attempt-cleanup");
  if (!tray) co_return fail(tray.error());
  co_return Status{};
}

Status finish_start_phase(const framework::AppHandle& app, Status start) {
  if (start) return start;
  // A database that cannot be opened is shown to the user, who has no terminal to read.
  auto env = app.try_state<StartupEnvironment>();
  if (auto failure = app.try_state<DatabaseFailure>(); failure && env && env->options.show_error)
    env->options.show_error(failure->title, failure->message);
  return start;
}

}  // namespace vantrel::app_setup
