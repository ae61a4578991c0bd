// Vantrel's entry point: builds the application on the GTK backend (or the headless one), registers
// the plug-ins and serves the embedded page.
//
//   vantrel               the desktop window (a second start hands over to the running one)
//   vantrel --headless    the same application without a display (windows kept as records)
//   vantrel --automation  the web views may be driven by WebKitWebDriver
//   vantrel --version
//
// The start-up phases of the application shell (state objects, critical and background
// initialisation, close preferences) are added in start_app(); see the seams marked below.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/frontend_assets.hpp"
#include "command_table.hpp"
#include "context/context.hpp"
#include "desktop/app_context.hpp"
#include "framework/builder.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/window_plugins.hpp"
#include "framework/headless/headless_backend.hpp"
#include "plugins/basic_plugins.hpp"
#include "plugins/global_shortcut.hpp"
#include "plugins/http_fetch.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/updater.hpp"
#include "runtime/log.hpp"
#include "tray/tray_controller.hpp"
#include "vantrel/build_config.hpp"

namespace {

using namespace vantrel;

const log::Logger* logger() { return log::get("app::main"); }

struct Options {
  bool headless = false;
  bool automation = false;
};

context::EmbeddedAssets embedded_assets(const assets::FrontendAssetTable& table) {
  context::EmbeddedAssets out;
  for (const auto& entry : table.entries()) out.files.emplace(std::string(entry.path), entry.brotli);
  for (const auto& h : table.csp_hashes("")) {
    out.global_hashes.push_back({h.directive == assets::CspDirective::script ? context::CspDirectiveKind::script
                                                                             : context::CspDirectiveKind::style,
                                 h.source});
  }
  return out;
}

// A second start: the running instance logs it and brings its main window forward.
void handle_second_instance(const framework::AppHandle& app, std::vector<std::string>, std::string) {
  logger()->info("Another instance tried to launch. Focusing existing window.");
  if (auto main = app.get_window("main")) (void)main->set_focus();
}

int start_app(const Options& options, std::vector<std::string> args) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto instance = plugins::SingleInstance::acquire(std::string(build_config::kAppIdentifier), args, cwd);
  if (!instance) {
    logger()->error("{}", instance.error().message());
  } else if (instance->first == plugins::SingleInstance::Role::handed_over) {
    return 0;
  }

  const auto& table = assets::FrontendAssetTable::embedded();
  auto app_context = std::make_shared<const context::ApplicationContext>(context::build_context_or_exit(embedded_assets(table)));

  framework::Builder builder;
  // Seam: the state objects of the application shell are registered here.
  std::shared_ptr<framework::gtk::GtkBackend> gtk_backend;
  std::shared_ptr<framework::Backend> backend;
  if (options.headless) {
    backend = std::make_shared<framework::headless::HeadlessBackend>();
  } else {
    auto backend_options = desktop::backend_options_for(app_context, table);
    backend_options.open_external = [](const std::string& url) {
      if (auto st = plugins::open_url(url); !st) logger()->warn("{}", st.error().message());
    };
    backend_options.automation = options.automation;
    gtk_backend = std::make_shared<framework::gtk::GtkBackend>(std::move(backend_options));
    backend = gtk_backend;
    builder.plugin(std::make_shared<framework::gtk::WindowPlugin>(gtk_backend));
    builder.plugin(std::make_shared<framework::gtk::WebviewPlugin>(gtk_backend));
  }

  builder.plugin(std::make_shared<plugins::HttpFetchPlugin>(app_context));
  builder.plugin(std::make_shared<plugins::ShellPlugin>());
  builder.plugin(std::make_shared<plugins::OsPlugin>());
  builder.plugin(std::make_shared<plugins::GlobalShortcutPlugin>());
  builder.plugin(std::make_shared<plugins::AutostartPlugin>());
  builder.plugin(std::make_shared<plugins::NotificationPlugin>());
  if (instance && instance->second)
    builder.plugin(std::make_shared<plugins::SingleInstancePlugin>(instance->second, handle_second_instance));
  builder.plugin(std::make_shared<plugins::ProcessPlugin>());
  plugins::UpdaterConfig updater;
  updater.endpoint = std::string(build_config::kUpdaterEndpoint);
  updater.public_key_b64 = std::string(build_config::kUpdaterPubkey);
  updater.current_version = std::string(build_config::kAppVersion);
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string cache_dir = cache && *cache ? cache : std::string(home ? home : "/tmp") + "/.cache";
  updater.download_folder = cache_dir + "/" + std::string(build_config::kAppIdentifier) + "/updates";
  std::weak_ptr<framework::gtk::GtkBackend> weak_gtk = gtk_backend;
  builder.plugin(std::make_shared<plugins::UpdaterPlugin>(
      updater, [weak_gtk](const std::string& label, std::int64_t callback, std::string payload) {
        if (auto b = weak_gtk.lock()) b->send_callback(label, callback, std::move(payload));
      }));

  auto identifier = app_context->configuration.identifier;
  builder.setup([identifier](const framework::AppHandle& app) -> Status {
    logger()->info("Starting Vantrel Desktop application");
    logger()->info("App identifier: {}", identifier);
    app.set_activation_policy(framework::ActivationPolicy::regular);
    // Seam: the critical initialisation phase and the start preferences run here.
    auto tray = tray::TrayController::init(app);
    if (!tray) return fail(tray.error());
    app.manage(*tray);
    // Seam: shortcut bootstrap and background initialisation are spawned here.
    return {};
  });
  // Seam: the window-event hook of the close preferences is added here. Without it a closed
  // last window ends the program with exit code 0.
  if (auto st = install_command_table(builder); !st) {
    std::fprintf(stderr, "error while building the command table: %s\n", st.error().message().c_str());
    return 1;
  }

  auto run = desktop::run_context_for(app_context, table);
  Result<int> result = builder.run(std::move(run), backend);
  if (!result) {
    std::fprintf(stderr, "error while running the application: %s\n", result.error().message().c_str());
    return 1;
  }
  bool restart = gtk_backend ? gtk_backend->restart_requested()
                             : std::static_pointer_cast<framework::headless::HeadlessBackend>(backend)->restart_requested();
  if (restart) {
    instance = {};  // the new start must find the instance socket free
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
  vantrel::log::init_from_env();
  return start_app(options, std::move(args));
}
