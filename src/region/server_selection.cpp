/*
 * Checks, stores and activates the server URL the application talks to. select_server_url
 * validates the text, takes the selection lock and hands over to apply_server_selection, which
 * updates the settings, then the shared state, then the API clients. The lock is held until the
 * clients have been renewed, so a second selection cannot start between these steps.
 * get_selected_server_url reads the choice back without taking the lock.
 */
#include "region/server_selection.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api_clients/http_client.hpp"
#include "app_state/app_state.hpp"
#include "db_utils/settings_repository.hpp"
#include "runtime/log.hpp"

namespace vantrel::region {
namespace {

const log::Logger* logger() { return log::get("app::region::server_selection"); }

// Folds ASCII letters only and ignores the locale, which is enough for URL schemes: "HTTPS"
// matches "https".
bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

AppError invalid_url(std::string_view url, std::string_view why) {
  return AppError::ValidationError(fmt::format("Invalid server URL: '{}' {}", url, why));
}

}  // namespace

std::shared_ptr<ServerSelectionLock> server_selection_lock(const framework::AppHandle& app) {
  if (auto lock = app.try_state<ServerSelectionLock>()) return lock;
  // First registration wins, so two first callers still end up with one lock.
  app.manage(std::make_shared<ServerSelectionLock>());
  // The state is read again instead of returning the object just made, because another caller may
  // have registered its lock in between.
  return app.try_state<ServerSelectionLock>();
}

Status validate_server_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // parse_uri needs a scheme, so a bare "example.com" is refused here.
  if (!parsed) return fail(invalid_url(url, "is not a valid URL"));
  if (!api_clients::authority_parsed_whole(url, parsed->encoded_authority()))
    return fail(invalid_url(url, "is not a valid URL"));
  std::string_view scheme = parsed->scheme();
  // The host is extracted only for the emptiness test below; the loopback decision works on the
  // original text.
  std::string host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv6: host = parsed->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: host = parsed->host_ipv4_address().to_string(); break;
    default: host = std::string(parsed->encoded_host()); break;
  }
  const bool https = iequals(scheme, "https");
  if (!https && !iequals(scheme, "http")) return fail(invalid_url(url, "must use https"));
  if (!parsed->has_authority() || host.empty()) return fail(invalid_url(url, "has no host"));
  // The clients append every path to the address: after a "?" or "#" it would not be a path.
  if (url.find_first_of("?#") != std::string_view::npos)
    return fail(invalid_url(url, "must have no query or fragment"));
  // Plain http: decided on the host libcurl connects to for this text (not on Boost.URL's
  // reading alone, which takes "0127.0.0.1" for a name while libcurl reads 87.0.0.1).
  if (!https && !api_clients::is_loopback_url(url)) {
    // Both branches refuse the URL. This test merely selects a message that tells the user which
    // spelling to use.
    if (api_clients::connects_to_this_machine(url))
      return fail(invalid_url(url, "spells a loopback address in a form that is refused (write 127.0.0.1, "
                                   "localhost or [::1])"));
    return fail(invalid_url(url, "must use https (plain http is allowed only for a server on this machine)"));
  }
  return {};
}

std::string server_url_for_region(std::string_view region, const RegionSettings& settings) {
  // The match is exact and case-sensitive, so "US" selects the EU server.
  return region == "us" ? settings.us_server_url : settings.eu_server_url;
}

runtime::Task<Status> apply_server_selection(framework::AppHandle app, std::shared_ptr<app_state::AppState> state,
                                             std::string url) {
  if (auto repo = app.try_state<db_utils::SettingsRepository>()) {
    auto write = repo->set_value(kSelectedServerUrlKey, url);
    auto written = co_await std::move(write);
    if (!written) co_return fail(std::move(written).error());
  }
  state->set_server_url(url);
  auto hook = app.try_state<ServerChangeHook>();
  // A hook object may be registered with an empty function, and calling that would throw, so both
  // are tested. The selection has already been stored and counts as successful.
  if (!hook || !hook->reinitialize_api_clients) {
    logger()->debug("No server change hook registered; API clients not re-created for {}", url);
    co_return Status{};
  }
  auto renew = hook->reinitialize_api_clients(app, url);
  co_await std::move(renew);
  co_return Status{};
}

runtime::Task<Status> select_server_url(framework::AppHandle app, std::shared_ptr<app_state::AppState> state,
                                        std::string url) {
  // Validation comes before the lock, so a bad URL is reported without waiting for a selection in
  // progress.
  if (auto valid = validate_server_url(url); !valid) co_return fail(std::move(valid).error());
  auto lock = server_selection_lock(app);
  if (!lock) co_return fail(AppError::InitializationError("Application state not available"));
  // The guard lives until this coroutine ends and so covers the whole awaited apply step. The lock
  // pointer is declared before it and is therefore destroyed after it, which keeps the mutex alive
  // during the release.
  auto guard = co_await lock->mutex().lock();
  auto apply = apply_server_selection(std::move(app), std::move(state), std::move(url));
  co_return co_await std::move(apply);
}

runtime::Task<Result<std::optional<std::string>>> get_selected_server_url(framework::AppHandle app,
                                                                          std::shared_ptr<app_state::AppState> state) {
  if (auto repo = app.try_state<db_utils::SettingsRepository>()) {
    auto read = repo->get_value(kSelectedServerUrlKey);
    co_return co_await std::move(read);
  }
  co_return state->get_server_url();
}

}  // namespace vantrel::region
