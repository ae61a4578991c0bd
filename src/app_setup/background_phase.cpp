// run_background_initialization: one task, three stages one after another: the deferred part,
// the token stage and the server choice that ends with the renewal of the client slots. Nothing
// here stops the program; failures are logged and the phase goes on.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_config/cache_health_monitor.hpp"
#include "ai_config/config_cache_service.hpp"
#include "ai_config/config_server.hpp"
#include "ai_config/config_sync.hpp"
#include "ai_config/system_prompt_cache.hpp"
#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "app_setup/job_processors.hpp"
#include "app_setup/startup.hpp"
#include "auth/server_url.hpp"
#include "auth/token_manager.hpp"
#include "db_utils/settings_repository.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_system.hpp"
#include "region/geo_detection.hpp"
#include "region/region_settings.hpp"
#include "region/server_selection.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "services/backup_service.hpp"
#include "services/deferred_db_tasks.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/path_utils.hpp"

namespace vantrel::app_setup {
namespace {

using namespace std::chrono_literals;

// Carries the messages of the phase's sequence; the set-up functions of the prompt cache, backup
// service and token manager report under services_logger() instead.
const log::Logger* logger() { return log::get("app::app_setup"); }
const log::Logger* services_logger() { return log::get("app::app_setup::services"); }

// The server clients are set up at the end of the phase, after the server choice: a step before
// that finds their slots empty whether or not the user has chosen a server and signed in, so the
// slots' "Please select a server region and log in" is no advice to give there.
bool clients_not_yet_set_up(const AppError& error) {
  // A match needs an InitializationError built from kClientNotInitialized. Callers log a match as
  // info, because the step is made up for later, and log anything else as a warning.
  return error == AppError::InitializationError(std::string(api_clients::kClientNotInitialized));
}

// The system prompt cache's way to the server: the client of the ServerProxyClient slot at the
// time of each request, so a server change reaches the cache too (the user's token then goes to
// the server the user chose, not to the first one).
class CurrentSlotConfigServer final : public ai_config::ConfigServer {
 public:
  explicit CurrentSlotConfigServer(const framework::AppHandle& app) : core_(app.core()) {}

  // Both overrides look the client up first and keep the shared pointer in the coroutine frame
  // until the answer is there. A renewal that swaps the slot during a request therefore leaves the
  // old client alive until that request ends.
  runtime::Task<Result<nlohmann::json>> get_runtime_ai_config() override {
    auto server = co_await current();
    if (!server) co_return fail(std::move(server).error());
    auto get = (*server)->get_runtime_ai_config();
    co_return co_await std::move(get);
  }
  runtime::Task<Result<std::optional<models::DefaultSystemPrompt>>>
  try_fetch_default_system_prompt_from_server(std::string task_type) override {
    auto server = co_await current();
    if (!server) co_return fail(std::move(server).error());
    auto fetch = (*server)->try_fetch_default_system_prompt_from_server(std::move(task_type));
    co_return co_await std::move(fetch);
  }

 private:
  // Holds the application strongly only for the lookup. Once the application is gone the caller
  // gets an InternalError rather than a request, and a failed lookup, such as an empty slot, is
  // passed on unchanged.
  runtime::Task<Result<std::shared_ptr<ai_config::ConfigServer>>> current() const {
    auto core = core_.lock();
    if (!core) co_return fail(AppError::InternalError("The application has ended"));
    auto get = ai_config::get_config_server(framework::AppHandle(std::move(core)));
    co_return co_await std::move(get);
  }

  // The cache is registered inside the application: a weak reference avoids a cycle.
  std::weak_ptr<framework::detail::AppCore> core_;
};

// Returns a copy, so callers can keep it across suspension points. RegionSettings is registered
// only when the start-up options carried one; otherwise the default-built addresses apply.
region::RegionSettings region_settings_of(const framework::AppHandle& app) {
  if (auto registered = app.try_state<region::RegionSettings>()) return *registered;
  return region::RegionSettings{};
}

runtime::Task<void> delayed_backup_service(framework::AppHandle app) {
  // The wait sits in this separately spawned task, so the 12 seconds do not hold up the token
  // stage or the server choice. The handle is taken by value and stays valid in the frame
  // meanwhile.
  co_await runtime::sleep_for(12s);
  logger()->info("Initializing backup service (delayed)");
  auto init = initialize_backup_service(app);
  auto ready = co_await std::move(init);
  if (ready)
    logger()->info("Backup service initialized successfully");
  else
    logger()->error("Backup service initialization failed: {}", ready.error().display());
}

// Step 1.8: values a command set in AppState before the settings held them.
runtime::Task<void> copy_app_state_into_settings(framework::AppHandle app) {
  auto settings = app.try_state<db_utils::SettingsRepository>();
  auto state = app.try_state<app_state::AppState>();
  if (!settings || !state) co_return;
  // Fills a gap and never overwrites: the write happens only when the read succeeded and found
  // nothing. With A in AppState and B in the settings, B stays and the server choice later puts B
  // into AppState. With A and an empty setting, A is stored, and the server choice then finds it
  // and skips detection.
  if (auto url = state->get_server_url()) {
    auto read = settings->get_value(region::kSelectedServerUrlKey);
    auto stored = co_await std::move(read);
    if (stored && !*stored) {
      auto write = settings->set_value(region::kSelectedServerUrlKey, *url);
      if (auto written = co_await std::move(write); !written)
        logger()->warn("Failed to sync server URL to DB: {}", written.error().display());
    }
  }
  // Only an explicit true is copied. Unset and false both write nothing, so a missing setting
  // stays missing rather than becoming a stored "false".
  if (state->get_onboarding_completed() == std::optional<bool>(true)) {
    auto read = settings->get_value("onboarding_completed");
    auto stored = co_await std::move(read);
    if (stored && !*stored) {
      auto write = settings->set_value("onboarding_completed", "true");
      if (auto written = co_await std::move(write); !written)
        logger()->warn("Failed to sync onboarding status to DB: {}", written.error().display());
    }
  }
}

}  // namespace

// Called from the deferred stage and again from a renewal while no cache is registered. Callers
// check for a registered cache first; this function does not.
runtime::Task<Status> initialize_system_prompts(framework::AppHandle app) {
  services_logger()->info("Setting up system prompts cache service with 5-minute TTL...");
  const auto* cache_logger = log::get("app::services::system_prompt_cache_service");
  cache_logger->info("Initializing in-memory system prompt cache service...");
  // The slot must hold a client now; later requests take whatever it holds then.
  auto check = ai_config::get_config_server(app);
  // The client found here serves only as a test and is not handed to the cache. A failure returns
  // before anything is registered, which is what lets the next renewal see the cache missing and
  // try again.
  auto server = co_await std::move(check);
  if (!server) co_return fail(std::move(server).error());
  app.manage(ai_config::SystemPromptCacheService::create(std::make_shared<CurrentSlotConfigServer>(app)));
  cache_logger->info("In-memory system prompt cache service initialized successfully");
  co_return Status{};
}

// Registers the service only after its own initialize() succeeded, so a failed start leaves no
// half-ready BackupService in the state store. The caller logs the returned error and nothing else
// depends on it.
runtime::Task<Status> initialize_backup_service(framework::AppHandle app) {
  services_logger()->info("Initializing backup service...");
  auto dir = utils::app_local_data_dir();
  if (!dir)
    co_return fail(
        AppError::InitializationError("Failed to get app local data dir: " + dir.error().message()));
  auto pool = app.try_state<db_utils::DbPool>();
  auto settings = app.try_state<db_utils::SettingsRepository>();
  if (!pool || !settings)
    co_return fail(
        AppError::InternalError("Database pool or SettingsRepository not managed in application state"));
  // The stored configuration only decides which message is logged. A failed read, unparsable text
  // and an enabled configuration all end with the same fixed values set below.
  auto read = settings->get_value("backup_config");
  auto stored = co_await std::move(read);
  if (!stored) {
    services_logger()->warn("Failed to load backup config from database: {}, using defaults",
                            stored.error().display());
  } else if (*stored) {
    auto parsed = services::parse_backup_config(**stored);
    if (!parsed) {
      AppError error =
          AppError::SerializationError("Failed to deserialize backup config: " + parsed.error().message());
      services_logger()->warn("Failed to load backup config from database: {}, using defaults",
                              error.display());
    } else if (parsed->enabled) {
      services_logger()->info("Automatic backups are disabled in this build; ignoring enabled backup config");
    }
  }
  services::BackupConfig config;  // 1440 minutes, one backup, automatic backups off
  config.backup_interval_minutes = 1440;
  config.max_backup_count = 1;
  config.enabled = false;
  auto service = std::make_shared<services::BackupService>(*dir, pool, config);
  auto init = service->initialize();
  if (auto ready = co_await std::move(init); !ready) co_return fail(std::move(ready).error());
  app.manage(service);
  co_return Status{};
}

// Failures come in two kinds. The database tasks and the job system end the stage early with an
// error; prompts and configuration sync are logged and passed over. After an early end the token
// stage and the server choice still run.
runtime::Task<Status> run_deferred_initialization(framework::AppHandle app) {
  logger()->info("Deferred initialization started");

  {
    services::DeferredDbOptions options;
    // Returns true only when this call registered the repository; one that is already there is
    // kept and gives false.
    options.wire_job_repository = [](const framework::AppHandle& a, const db_utils::DbPoolPtr& pool) {
      if (a.try_state<jobs::BackgroundJobRepository>()) return false;
      a.manage(std::make_shared<jobs::BackgroundJobRepository>(a, pool));
      return true;
    };
    auto tasks = services::run_deferred_db_tasks(app, std::move(options));
    auto done = co_await std::move(tasks);
    if (!done) {
      logger()->error("Deferred DB tasks failed: {}", done.error().display());
      co_return fail(std::move(done).error());
    }
  }

  // On a start with empty slots, the attempt below ends with the not-set-up error and an info
  // line. The first renewal then creates the cache, since it finds none registered.
  if (app.try_state<ai_config::SystemPromptCacheService>()) {
    logger()->info("System prompts skipped (already initialized)");
  } else {
    auto init = initialize_system_prompts(app);
    if (auto prompts = co_await std::move(init); prompts)
      logger()->info("System prompts initialized (deferred phase)");
    else if (clients_not_yet_set_up(prompts.error()))
      logger()->info("System prompts wait for the API clients, set up once the server is chosen");
    else
      logger()->warn("System prompts initialization failed (non-critical): {}", prompts.error().display());
  }

  if (app.try_state<utils::FileLockManager>()) {
    logger()->info("File lock manager skipped (already initialized)");
  } else {
    initialize_file_lock_manager(app);
    logger()->info("File lock manager initialized (deferred phase)");
  }

  {
    // Comes after the database tasks, which wire the job repository. A failure here also skips the
    // configuration sync, the scheduling of the backup service and the copy of AppState values
    // into the settings.
    auto start = jobs::job_system::start_job_system(app, make_job_processors(app));
    if (auto started = co_await std::move(start); !started) {
      logger()->error("Job system start failed: {}", started.error().display());
      co_return fail(std::move(started).error());
    }
  }

  {
    // A sync that does not start is no reason to end the stage: the steps after it do not use its
    // result.
    auto sync = ai_config::initialize_config_sync(app);
    if (auto synced = co_await std::move(sync); !synced) {
      if (clients_not_yet_set_up(synced.error()))
        logger()->info("Configuration sync not started: the API clients are set up once the server is chosen");
      else
        logger()->warn("Configuration sync initialization failed (non-critical): {}", synced.error().display());
    }
  }

  logger()->info("Scheduling backup service initialization with delay...");
  // Spawned, not awaited: the stage can report completion while the backup service is still
  // waiting, and a backup failure shows up only in the log.
  runtime::spawn(delayed_backup_service(app), "backup-service-delayed");

  {
    // Awaited rather than spawned, because the server choice reads the same URL setting afterwards
    // and must see what was copied.
    auto copy = copy_app_state_into_settings(app);
    co_await std::move(copy);
  }

  logger()->info("Deferred initialization completed successfully");
  co_return Status{};
}

// Returns no status because a missing or unreadable token is a normal outcome here: the user signs
// in later. Only a missing TokenManager ends the function early, and then the cache services are
// not started either.
runtime::Task<void> initialize_token_manager(framework::AppHandle app) {
  auto tokens = app.try_state<auth::TokenManager>();
  if (!tokens) {
    services_logger()->error("TokenManager not managed in application state");
    co_return;
  }
  services_logger()->info("TokenManager instance retrieved from app state.");
  // init() must finish before get(), which is how a persisted token becomes visible below. A
  // failed get() and an absent token share one message, and only the token's length is logged,
  // never its text.
  auto init = tokens->init();
  auto loaded = co_await std::move(init);
  if (!loaded) {
    services_logger()->error("TokenManager initialization failed: {}", loaded.error().display());
    services_logger()->warn(
        "Continuing without persisted token - user will need to authenticate through the UI");
  } else {
    auto get = tokens->get();
    auto token = co_await std::move(get);
    if (token && *token)
      services_logger()->info("TokenManager initialized successfully with persisted token (length: {})",
                              (*token)->size());
    else
      services_logger()->info(
          "TokenManager initialized successfully, but no persisted token found - user will need to "
          "authenticate");
  }
  (void)ai_config::start_auto_sync_cache_service(app);
  // The lambda is a coroutine, so its captured handle lives in the closure and not in the
  // coroutine frame. Moving the closure itself into spawn hands that over; calling it here and
  // spawning the resulting task would leave app dangling once this function returns.
  auto monitor = [app]() -> runtime::Task<void> {
    auto start = ai_config::initialize_cache_health_monitor(app);
    (void)co_await std::move(start);
  };
  runtime::spawn(std::move(monitor), "cache-health-monitor");
  services_logger()->info("TokenManager and cache services initialized");
}

// Ends in a client renewal on both paths. A stored address is used directly; otherwise a region is
// detected, the setting is read again under the lock, and the result is stored if still needed.
runtime::Task<void> choose_server_at_startup(framework::AppHandle app) {
  auto settings = app.try_state<db_utils::SettingsRepository>();
  auto state = app.try_state<app_state::AppState>();
  auto lock = region::server_selection_lock(app);
  if (!settings || !state || !lock) {
    logger()->error("Server choice skipped: settings, application state or selection lock not available");
    co_return;
  }
  const auto* setup = logger();

  {
    auto read = settings->get_value(region::kSelectedServerUrlKey);
    auto stored = co_await std::move(read);
    // A failed read is handled like a missing setting and goes on to detection.
    if (stored && *stored) {
      // A stored address that may not receive credentials gives the built-in server (the stored
      // value is left for the user to change).
      std::string url = auth::accepted_server_url(**stored, "the stored selected_server_url");
      setup->info("Found selected server URL: {}, setting in AppState and reinitializing API clients", url);
      // The guard lives until co_return and so covers both the AppState change and the whole
      // renewal. That is why the _locked variant is called: reinitialize_api_clients would ask for
      // this same mutex again.
      auto guard = co_await lock->mutex().lock();
      // Set before the renewal because the new clients' refresh context reads the server URL from
      // AppState, not from the renewal's argument.
      state->set_server_url(url);
      auto renew = reinitialize_api_clients_locked(app, url);
      (void)co_await std::move(renew);
      co_return;
    }
  }

  // Detection takes seconds; it runs outside the lock so a selection by the user is not held up.
  const region::RegionSettings addresses = region_settings_of(app);
  auto detect = region::detect_user_region(addresses);
  auto detected = co_await std::move(detect);
  // Detection failure is not an error here: it gives "eu", whose address is then looked up, stored
  // and used like a detected one.
  std::string region_name = detected ? detected->region : std::string("eu");
  std::string url = region::server_url_for_region(region_name, addresses);
  setup->info("No selected server URL found; auto-selecting region={} url={}", region_name, url);

  auto guard = co_await lock->mutex().lock();
  // A server the user chose while the detection ran wins: the detected one is written only when
  // the setting is still absent, and the renewal uses what is stored.
  auto reread = settings->get_value(region::kSelectedServerUrlKey);
  auto now_stored = co_await std::move(reread);
  // Example: detection proposes the "eu" address while the user saves another server. The second
  // read finds the user's value, url is replaced by it, and nothing is written.
  if (now_stored && *now_stored) {
    url = auth::accepted_server_url(**now_stored, "the stored selected_server_url");
    setup->info("Server selected during start-up kept: {}", url);
  } else {
    auto write = settings->set_value(region::kSelectedServerUrlKey, url);
    (void)co_await std::move(write);  // a failed write: the next start detects again
  }
  // Both branches meet here with the final url, still under the guard, so AppState and the clients
  // change together as far as other holders of the lock can tell.
  state->set_server_url(url);
  auto renew = reinitialize_api_clients_locked(app, url);
  (void)co_await std::move(renew);
}

// The order matters: the deferred stage wires the repository and settles the settings, the token
// stage loads the persisted token, and only then does the server choice build clients that use
// both. Each stage is awaited to its end, and a failed deferred stage does not stop the other two.
runtime::Task<void> run_background_initialization(framework::AppHandle app) {
  logger()->info("Starting background initialization phase...");
  {
    auto deferred = run_deferred_initialization(app);
    if (auto done = co_await std::move(deferred); !done)
      logger()->error("Deferred initialization failed: {}", done.error().display());
  }
  {
    auto token = initialize_token_manager(app);
    co_await std::move(token);
  }
  {
    auto choice = choose_server_at_startup(app);
    co_await std::move(choice);
  }
  logger()->info("Background initialization completed");
}

}  // namespace vantrel::app_setup
