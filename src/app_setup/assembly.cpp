// The application's assembly: the nine state objects in their order, the addresses of the
// options, the hooks and the command table.

#include <memory>
#include <utility>

#include "ai_config/config_cache.hpp"
#include "api_clients/client_slots.hpp"
#include "api_clients/http_client.hpp"
#include "app_state/app_state.hpp"
#include "app_setup/startup.hpp"
#include "auth/auth0_flow.hpp"
#include "auth/token_manager.hpp"
#include "commands/command_table.hpp"
#include "platform/keychain.hpp"
#include "region/region_settings.hpp"
#include "region/server_selection.hpp"
#include "services/session_cache.hpp"

namespace vantrel::app_setup {

void register_state_objects(framework::Builder& builder, const StartupOptions& options) {
  // 1-4: AppState, the TokenManager ("TokenManager initialized"), the configuration cache, the
  // session cache. Building the AppState's HTTP client throws when libcurl cannot be set up; the
  // entry point turns that into its fatal message.
  builder.manage(std::make_shared<app_state::AppState>(
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state())));
  auto keychain = options.keychain ? options.keychain : platform::system_keychain();
  builder.manage(std::make_shared<auth::TokenManager>(std::move(keychain)));
  builder.manage(std::make_shared<ai_config::ConfigCache>());
  builder.manage(std::make_shared<services::SessionCache>());
  // 5-9: the client slots, empty until the first renewal.
  api_clients::ClientSlots slots;
  builder.manage(slots.server_proxy);
  builder.manage(slots.billing);
  builder.manage(slots.consent);
  builder.manage(slots.api);
  builder.manage(slots.transcription);

  if (options.region) builder.manage(std::make_shared<region::RegionSettings>(*options.region));
  if (options.identity_provider)
    builder.manage(std::make_shared<auth::Auth0Config>(*options.identity_provider));
  // One lock serialises every server selection and every renewal of the slots; the command takes
  // it and then calls the hook, so the hook renews without taking it again.
  builder.manage(std::make_shared<region::ServerSelectionLock>());
  region::ServerChangeHook hook;
  hook.reinitialize_api_clients = [](framework::AppHandle app, std::string url) -> runtime::Task<void> {
    auto renew = reinitialize_api_clients_locked(std::move(app), std::move(url));
    (void)co_await std::move(renew);
  };
  builder.manage(std::make_shared<region::ServerChangeHook>(std::move(hook)));
  builder.manage(std::make_shared<StartupEnvironment>(StartupEnvironment{options}));
}

Status install_start_hooks(framework::Builder& builder) {
  builder.setup([](const framework::AppHandle& app) { return setup_app(app); });
  framework::StartTask start;
  start.run = [](framework::AppHandle app) { return run_start_phase(std::move(app)); };
  start.finish = [](const framework::AppHandle& app, Status outcome) {
    return finish_start_phase(app, std::move(outcome));
  };
  start.then = [](framework::AppHandle app) { return run_after_start_phase(std::move(app)); };
  builder.start_task(std::move(start));
  // The hook lives inside the application it serves: a weak reference keeps them from owning
  // each other.
  std::weak_ptr<framework::detail::AppCore> core = builder.handle().core();
  builder.on_window_event(
      [core](const std::shared_ptr<framework::Window>& window, framework::WindowEvent& event) {
        if (auto alive = core.lock())
          handle_window_event(framework::AppHandle(std::move(alive)), window, event);
      });
  return install_command_table(builder);
}

}  // namespace vantrel::app_setup
