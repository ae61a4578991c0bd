// Vantrel's entry point: imports the login shell's PATH, then assembles the application on the
// GTK backend (or the headless one) and runs it.
//
//   vantrel               the desktop window (a second start hands over to the running one)
//   vantrel --headless    the same application without a display (windows kept as records)
//   vantrel --automation  the web views may be driven by WebKitWebDriver
//   vantrel --version
//
// A development build with --headless may take the user's actions from standard input
// (VANTREL_DEV_HEADLESS_CONTROL, see take_headless_actions_from_stdin).
//
// The start-up and shutdown phases live in src/app_setup/.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/child_registry.hpp"
#include "app_state/program_ending.hpp"
#include "app_setup/entry_environment.hpp"
#include "app_setup/startup.hpp"
#include "assets/frontend_assets.hpp"
#include "auth/auth0_flow.hpp"
#include "auth/server_url.hpp"
#include "context/context.hpp"
#include "desktop/app_context.hpp"
#include "framework/builder.hpp"
#include "framework/gtk/compositing.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/window_plugins.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/clipboard.hpp"
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/xlib_threads.hpp"
#include "plugins/basic_plugins.hpp"
#include "plugins/dialog.hpp"
#include "plugins/global_shortcut.hpp"
#include "plugins/http_fetch.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/updater.hpp"
#include "region/region_settings.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "utils/path_utils.hpp"
#include "vantrel/build_config.hpp"

namespace {

using namespace vantrel;

const log::Logger* logger() { return log::get("app::main"); }

struct Options {
  bool headless = false;
  bool automation = false;
};

// WebKitGTK's screen recorder needs GStreamer elements that older GStreamer releases lack (an
// "autovideoflip"); the program ships them as a plug-in in the folder "gstreamer-1.0" beside its
// executable. The folder goes first on GST_PLUGIN_PATH before any web process starts, so the web
// processes, which inherit the environment, find it.
void add_bundled_gstreamer_plugins() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::filesystem::path folder = exe.parent_path() / "gstreamer-1.0";
  if (!std::filesystem::is_directory(folder, ec)) return;
  std::string value = folder.string();
  if (const char* inherited = std::getenv("GST_PLUGIN_PATH"); inherited && *inherited) {
    // Already there when the program started itself again (a restart keeps the environment).
    for (std::string_view rest = inherited; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      if (rest.substr(0, colon) == value) return;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    value += ":";
    value += inherited;
  }
  ::setenv("GST_PLUGIN_PATH", value.c_str(), 1);
}

context::EmbeddedAssets embedded_assets(const assets::FrontendAssetTable& table) {
  context::EmbeddedAssets out;
  for (const auto& entry : table.entries()) out.files.emplace(std::string(entry.path), entry.brotli);
  for (const auto& h : table.csp_hashes("")) {
    out.global_hashes.push_back({h.directive == assets::CspDirective::script
                                     ? context::CspDirectiveKind::script
                                     : context::CspDirectiveKind::style,
                                 h.source});
  }
  return out;
}

// What the start-up takes from its surroundings; a development build may point the server and
// the identity provider elsewhere (VANTREL_DEV_SERVER_URL, VANTREL_DEV_AUTH_ORIGIN).
app_setup::StartupOptions startup_options(const std::string& identifier, bool desktop) {
  app_setup::StartupOptions options;
  options.app_identifier = identifier;
  if (desktop)
    options.clipboard = [](const framework::AppHandle& app) {
      return platform::gtk_clipboard([app](std::function<void()> fn) { app.run_on_event_loop(std::move(fn)); });
    };
  // An error that ends the start is shown in a dialog; the desktop user has no terminal.
  if (desktop)
    options.show_error = [](const std::string& title, const std::string& message) {
      plugins::show_message_dialog(title, message, "error");
    };
  options.notify = [](const std::string& title, const std::string& body) {
    if (auto st = plugins::show_notification(title, body); !st) logger()->debug("{}", st.error().message());
  };
  auto dev = app_setup::development_addresses();
  // The development addresses obey the rule of every server address: https or this machine.
  if (dev && (auth::accepted_server_url(dev->server_url, "VANTREL_DEV_SERVER_URL") != dev->server_url ||
              auth::accepted_server_url(dev->auth_origin, "VANTREL_DEV_AUTH_ORIGIN") != dev->auth_origin))
    dev.reset();
  if (dev) {
    auto region = std::make_shared<region::RegionSettings>();
    region->us_server_url = dev->server_url;
    region->eu_server_url = dev->server_url;
    region->geo_url = dev->server_url + "/api/geo";
    region->trace_url = dev->server_url + "/cdn-cgi/trace";
    // A development build may let region detection wait longer for its stand-in server
    // (VANTREL_DEV_REGION_DETECTION_TIMEOUT_MS), so a test decides when the detection ends.
    if (const char* bound = std::getenv("VANTREL_DEV_REGION_DETECTION_TIMEOUT_MS")) {
      long long ms = 0;
      auto [end, ec] = std::from_chars(bound, bound + std::strlen(bound), ms);
      if (ec == std::errc() && *end == '\0' && ms > 0) region->detection_timeout = std::chrono::milliseconds(ms);
    }
    options.region = region;
    auto provider = std::make_shared<auth::Auth0Config>(auth::Auth0Config::built_in());
    provider->origin = dev->auth_origin;
    options.identity_provider = provider;
    logger()->info("Development addresses: server {} identity provider {}", dev->server_url,
                   dev->auth_origin);
  }
  return options;
}

// A development build run with --headless and VANTREL_DEV_HEADLESS_CONTROL=1 takes the user's
// actions from its standard input, so the start-up tests can drive the real program. One a line:
//   tray <tray id> <item id>            the user picks a tray menu item
//   invoke <window> <command> <json>    the window's page invokes a command; its answer goes to
//                                       standard output as "reply <command> ok|error <json>"
// The lines are taken once the application is set up, in order, each after the one before has
// been handed over (an invocation: answered, or given up after a minute: "reply <command> none").
void take_headless_actions_from_stdin(std::shared_ptr<framework::headless::HeadlessBackend> backend) {
  std::thread([backend] {
    while (!backend->wait_until_ready(std::chrono::seconds(1)))
      if (backend->wait_until_ended(std::chrono::milliseconds(0))) return;
    auto say = [](const std::string& line) {
      std::string text = line + "\n";
      (void)!::write(STDOUT_FILENO, text.data(), text.size());
    };
    std::string pending;
    char chunk[4096];
    for (;;) {
      const std::size_t newline = pending.find('\n');
      if (newline == std::string::npos) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::istringstream line(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      std::string verb, first, second;
      line >> verb >> first >> second;
      if (verb == "tray") {
        backend->click_tray_item(first, second);
      } else if (verb == "invoke") {
        std::string json;
        std::getline(line, json);
        auto body = nlohmann::json::parse(json.empty() ? std::string("{}") : json, nullptr, false);
        if (body.is_discarded()) {
          say("reply " + second + " error \"not JSON\"");
          continue;
        }
        const std::uint64_t call = backend->invoke(first, second, framework::InvokeBody::from_json(std::move(body)));
        auto reply = backend->wait_for_reply(call, std::chrono::minutes(1));
        say("reply " + second + (reply ? (reply->ok ? " ok " : " error ") + reply->value : std::string(" none")));
      }
    }
  }).detach();  // blocked in read until the process ends
}

// A start that cannot be sure it is the only running copy ends before it touches anything another
// copy may be using (the database, the recordings); the user is told why, in a dialog on the
// desktop (as the other problems that end a start are), else on standard error.
int end_unsure_start(const Options& options, const std::string& detail) {
  const std::string title = "Vantrel could not start";
  const std::string message =
      "Vantrel could not make sure that no other copy of it is running, so it did not start: two copies at "
      "once could lose your data.\n\n" + detail;
  logger()->error("{}", detail);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
  if (!options.headless) (void)plugins::show_message_dialog_before_start(title, message, "error");
  return 1;
}

// The longest a start waits for a running copy that is ending: its close-time clean-up, the
// runtime's end, and a margin.
std::chrono::milliseconds ending_wait() {
  return app_setup::StartupOptions{}.shutdown_bound + runtime::kShutdownBound + std::chrono::seconds(10);
}

// `instance` keeps the running instance (its lock) for the caller, which lets it go last.
int run(const Options& options, std::vector<std::string> args, std::shared_ptr<plugins::SingleInstance>& instance) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  // One running program per data folder: its lock lies there, found as the database finds it.
  auto data_folder = utils::app_local_data_dir();
  if (!data_folder) return end_unsure_start(options, "No data folder: " + data_folder.error().message());
  plugins::InstancePlaces places;
  places.data_folder = data_folder->string();
  places.ending_wait = ending_wait();
  auto acquired = plugins::SingleInstance::acquire(std::string(build_config::kAppIdentifier), args, cwd, places);
  if (!acquired) return end_unsure_start(options, acquired.error().message());
  if (acquired->first == plugins::SingleInstance::Role::handed_over) return 0;
  instance = acquired->second;

  // 3. The generated context on its 8 MiB thread; a failure there ends the process with 101.
  const auto& table = assets::FrontendAssetTable::embedded();
  auto app_context = std::make_shared<const context::ApplicationContext>(
      context::build_context_or_exit(embedded_assets(table)));

  // 4-5. The builder and the nine state objects; and the notice of the program's end, at which
  // further starts are no longer taken.
  framework::Builder builder;
  auto ending = std::make_shared<app_state::ProgramEnding>();
  ending->on_begin([instance] { instance->refuse_hand_overs(); });
  builder.manage(ending);
  try {
    app_setup::register_state_objects(builder, startup_options(app_context->configuration.identifier, !options.headless));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create HTTP client: %s\n", e.what());
    return 1;
  }

  std::shared_ptr<framework::gtk::GtkBackend> gtk_backend;
  std::shared_ptr<framework::Backend> backend;
  if (options.headless) {
    auto headless = std::make_shared<framework::headless::HeadlessBackend>();
    if (const char* control = std::getenv("VANTREL_DEV_HEADLESS_CONTROL");
        app_setup::development_build() && control && std::strcmp(control, "1") == 0)
      take_headless_actions_from_stdin(headless);
    backend = headless;
  } else {
    auto backend_options = desktop::backend_options_for(app_context, table);
    backend_options.open_external = [](const std::string& url) {
      if (auto st = plugins::open_url(url); !st) logger()->warn("{}", st.error().message());
    };
    backend_options.automation = options.automation;
    // Development builds under a virtual display record from WebKit's mock devices on request.
    if (const char* mock = std::getenv("VANTREL_DEV_MOCK_CAPTURE");
        app_setup::development_build() && mock && std::strcmp(mock, "1") == 0)
      backend_options.mock_capture_devices = true;
    backend_options.hardware_acceleration = framework::gtk::hardware_acceleration_from_environment(options.automation);
    gtk_backend = std::make_shared<framework::gtk::GtkBackend>(std::move(backend_options));
    backend = gtk_backend;
    builder.plugin(std::make_shared<framework::gtk::WindowPlugin>(gtk_backend));
    builder.plugin(std::make_shared<framework::gtk::WebviewPlugin>(gtk_backend));
  }

  // 6. The plug-ins in their order (the dialogs need the desktop's event loop).
  builder.plugin(std::make_shared<plugins::HttpFetchPlugin>(app_context));
  if (gtk_backend) builder.plugin(std::make_shared<plugins::DialogPlugin>());
  builder.plugin(std::make_shared<plugins::ShellPlugin>());
  builder.plugin(std::make_shared<plugins::OsPlugin>());
  builder.plugin(std::make_shared<plugins::GlobalShortcutPlugin>());
  builder.plugin(std::make_shared<plugins::AutostartPlugin>());
  builder.plugin(std::make_shared<plugins::NotificationPlugin>());
  builder.plugin(std::make_shared<plugins::SingleInstancePlugin>(instance, app_setup::handle_second_instance));
  builder.plugin(std::make_shared<plugins::ProcessPlugin>());
  plugins::UpdaterConfig updater;
  updater.endpoint = std::string(build_config::kUpdaterEndpoint);
  updater.public_key_b64 = std::string(build_config::kUpdaterPubkey);
  updater.current_version = std::string(build_config::kAppVersion);
  // Beneath the user's cache folder as every other folder of the program finds it; never the
  // shared temporary folder, where another user could have prepared it.
  if (auto folder = plugins::update_download_folder(build_config::kAppIdentifier))
    updater.download_folder = std::move(*folder);
  else
    logger()->warn("Updates cannot be kept: {}", folder.error().message());
  std::weak_ptr<framework::gtk::GtkBackend> weak_gtk = gtk_backend;
  builder.plugin(std::make_shared<plugins::UpdaterPlugin>(
      updater, [weak_gtk](const std::string& label, std::int64_t callback, std::string payload) {
        if (auto b = weak_gtk.lock()) b->send_callback(label, callback, std::move(payload));
      }));

  // 7. The setup hook, the window-event hook and the command table.
  if (auto st = app_setup::install_start_hooks(builder); !st) {
    std::fprintf(stderr, "error while building the command table: %s\n", st.error().message().c_str());
    return 1;
  }

  // 8. The event loop owns the main thread until the application exits.
  auto run_context = desktop::run_context_for(app_context, table);
  Result<int> result = builder.run(std::move(run_context), backend);
  // Whatever ended the loop (the shutdown, the tray's Quit, a failed start, a restart), no further
  // start is taken, and no recording child outlives the program.
  ending->begin();
  app_state::kill_registered_children();
  // The listener ends with the loop (it holds the application); the lock stays to the very end.
  instance->stop_serving();
  if (!result) {
    std::fprintf(stderr, "error while running the application: %s\n", result.error().message().c_str());
    return 1;
  }
  bool restart =
      gtk_backend
          ? gtk_backend->restart_requested()
          : std::static_pointer_cast<framework::headless::HeadlessBackend>(backend)->restart_requested();
  if (restart) {
    instance->stop();  // the new start must find the instance socket free
    instance = {};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "the program could not be started again: %s\n", std::strerror(errno));
    return 1;
  }
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vantrel %s\n", VANTREL_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) options.headless = true;
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  // Every change to the environment comes before the first thread: the development .env file
  // (release builds read none), then the logger, so a filter written there applies from the
  // first line on, and the bundled GStreamer plug-ins.
  app_setup::load_environment_overrides();
  log::init_from_env();
  // Xlib's first call, before any display is opened (by GTK or the shortcuts) and any thread starts.
  if (!platform::set_up_xlib_for_threads()) logger()->warn("Xlib could not be set up for threads");
  if (!options.headless) add_bundled_gstreamer_plugins();
  app_setup::install_termination_signals();
  // The login shell's PATH: the shell starts now (the first thread) and answers while the window
  // is built; the critical phase hands its answer to the child processes (a failure keeps the
  // inherited PATH and is logged there).
  app_setup::begin_login_shell_path_import();
  std::shared_ptr<plugins::SingleInstance> instance;
  const int code = run(options, std::move(args), instance);
  // The runtime stops before the static destructors run: a task still in flight (a transcription,
  // the dictation's preparation) must not resume on a runtime thread while the statics it reads
  // are destroyed. A thread still busy at the bound (a blocking call that does not return) ends
  // the process at once, without the static clean-up (the kernel then lets the lock go).
  const int exit_code = runtime::exit_after_shutdown(code);
  // The instance's socket and lock go last (the plug-in may still hold the instance): a start
  // waiting for this one finds nothing of it still at work.
  if (instance) instance->stop();
  return exit_code;
}
