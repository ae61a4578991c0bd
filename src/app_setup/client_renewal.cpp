// reinitialize_api_clients: a fresh set of server clients for one URL in the five slots and in
// the state store. Every renewal runs under the server selection lock, which the server-change
// command and the start-up's server choice hold too, so no two renewals interleave and the slots
// always end on one server.

#include <atomic>

#include "ai_config/config_server.hpp"
#include "ai_config/runtime_config.hpp"
#include "ai_config/system_prompt_cache.hpp"
#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "app_setup/billing_clients.hpp"
#include "app_setup/startup.hpp"
#include "auth/token_manager.hpp"
#include "region/server_selection.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::app_setup {
namespace {

const log::Logger* logger() { return log::get("app::app_setup::services"); }

// Process-wide count of renewals that ran to the end; one that returns an error does not change
// it.
std::atomic<std::size_t> g_renewals{0};
// Goes from false to true once and is never reset, so later server changes do not start this fetch
// again, whether or not it succeeded.
std::atomic<bool> g_initial_fetch_started{false};

// The configuration fetch that follows the first renewal at once (otherwise the configuration
// first arrives with the periodic comparison, and jobs recovered at start find none).
runtime::Task<void> initial_configuration_fetch(framework::AppHandle app) {
  auto fetch = ai_config::fetch_and_update_runtime_ai_config(app);
  auto fetched = co_await std::move(fetch);
  if (fetched)
    logger()->info("Runtime AI configuration loaded after API client initialization");
  else
    logger()->warn("Runtime AI configuration fetch after API client initialization failed (non-critical): {}",
                   fetched.error().display());
}

template <typename Slot>
std::shared_ptr<Slot> slot_of(const framework::AppHandle& app) {
  // Returns null after logging the slot's type name. The caller looks up all five before testing
  // them, so each missing slot gets its own log line.
  auto slot = app.try_state<Slot>();
  if (!slot) logger()->error("Client slot {} is not registered", framework::state_type_name<Slot>());
  return slot;
}

}  // namespace

std::size_t completed_renewals() { return g_renewals.load(); }

// The caller must already hold the server selection lock; this is not checked here. The error
// returns all come before the first replacement, so a renewal that fails leaves the previous
// clients in place.
runtime::Task<Status> reinitialize_api_clients_locked(framework::AppHandle app, std::string url) {
  logger()->info("Reinitializing API clients with server URL: {}", url);
  auto tokens = app.try_state<auth::TokenManager>();
  auto state = app.try_state<app_state::AppState>();
  if (!tokens || !state)
    co_return fail(AppError::InternalError("TokenManager or AppState not managed in application state"));
  auth::RefreshContext auth;
  auth.tokens = tokens;
  auth.http = state->client();
  // A callback, so the address is read from AppState at each use, whereas url is handed to the
  // clients once. The captured pointer keeps AppState alive as long as the context does.
  auth.server_url = [state] { return state->get_server_url(); };

  api_clients::ClientSet set;
  set.server_proxy = std::make_shared<api_clients::ServerProxyClient>(url, auth);
  logger()->info("ServerProxyClient initialized with server URL and client binding");
  // Wraps the same ServerProxyClient that also fills the server-proxy and transcription slots, so
  // these three slots share one underlying client per renewal.
  set.api = std::make_shared<api_clients::RoutedApiClient>(set.server_proxy);
  set.billing = std::make_shared<api_clients::BillingClient>(url, auth);
  logger()->info("BillingClient initialized");
  set.consent = std::make_shared<api_clients::ConsentClient>(url, auth);
  logger()->info("ConsentClient initialized");

  auto server_proxy = slot_of<api_clients::ServerProxyClientSlot>(app);
  auto billing = slot_of<api_clients::BillingClientSlot>(app);
  auto consent = slot_of<api_clients::ConsentClientSlot>(app);
  auto api = slot_of<api_clients::ApiClientSlot>(app);
  auto transcription = slot_of<api_clients::TranscriptionClientSlot>(app);
  if (!server_proxy || !billing || !consent || !api || !transcription)
    co_return fail(AppError::InternalError("Client slots not managed in application state"));
  co_await server_proxy->replace(set.server_proxy);
  co_await billing->replace(set.billing);
  co_await consent->replace(set.consent);
  co_await api->replace(set.api);
  co_await transcription->replace(set.server_proxy);

  // The casts choose the type each object is registered under: one ServerProxyClient is stored as
  // the TranscriptionClient interface and again as its own type, for lookups by either.
  app.replace(std::static_pointer_cast<api_clients::ApiClient>(set.api));
  app.replace(std::static_pointer_cast<api_clients::TranscriptionClient>(set.server_proxy));
  app.replace(set.server_proxy);
  register_renewed_billing_clients(app, set);
  logger()->info("ServerProxyClient available in app state for BackgroundJobRepository to use");
  logger()->info("API clients reinitialized and registered in app state.");

  // Has to follow the slot replacement, since the set-up checks that the slot holds a client. An
  // existing cache is kept because it asks the current slot at each request. Failure is only
  // logged and the renewal still succeeds.
  if (!app.try_state<ai_config::SystemPromptCacheService>()) {
    auto init = initialize_system_prompts(app);
    auto prompts = co_await std::move(init);
    if (prompts)
      logger()->info("System prompts cache service initialized after API client reinit");
    else
      logger()->warn("Failed to initialize system prompts cache service after API client reinit: {}",
                     prompts.error().display());
  }

  g_renewals.fetch_add(1);
  // exchange returns the old value: the first completed renewal reads false and spawns the fetch,
  // the second reads true and does not. Spawning keeps the request out of the time the selection
  // lock is held.
  if (!g_initial_fetch_started.exchange(true))
    runtime::spawn(initial_configuration_fetch(app), "initial-config-fetch");
  co_return Status{};
}

// For callers that do not hold the selection lock. The guard stays in this frame until the inner
// renewal has finished, so concurrent calls run one after another.
runtime::Task<Status> reinitialize_api_clients(framework::AppHandle app, std::string url) {
  auto lock = region::server_selection_lock(app);
  if (!lock) co_return fail(AppError::InternalError("Server selection lock not available"));
  auto guard = co_await lock->mutex().lock();
  auto renew = reinitialize_api_clients_locked(std::move(app), std::move(url));
  co_return co_await std::move(renew);
}

}  // namespace vantrel::app_setup
