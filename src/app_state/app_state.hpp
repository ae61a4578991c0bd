#pragma once
// AppState: the first state object of the application. It carries what many parts share and no
// service owns: the HTTP client of the sign-in and token-refresh requests, the store of pending
// sign-in attempts, the text of the last failed runtime-configuration load, and RuntimeConfig
// (the selected server URL and the onboarding flag).
//
// Each guarded value has its own lock, held only to copy a value out or to move a ready value
// in; no lock is held across a wait or a call elsewhere, and no two are held at once. Nothing
// can fail while a lock is held (new values are built before the lock is taken), so a value can
// never be left half-written: a getter answers none only when the value was never set.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vantrel::api_clients {
class HttpClient;
}

namespace vantrel::app_state {

class RuntimeConfig {
 public:
  // A copy of the selected server URL; none until one is set.
  std::optional<std::string> get_server_url() const;
  // Stores the text unchanged (not validated, not trimmed), replacing any earlier value.
  void set_server_url(std::string url);
  // Whether onboarding is finished; none when it has not been set since the start.
  std::optional<bool> get_onboarding_completed() const;
  void set_onboarding_completed(bool completed);

 private:
  mutable std::mutex server_url_mutex_;
  std::optional<std::string> server_url_;
  mutable std::mutex onboarding_mutex_;
  std::optional<bool> onboarding_completed_;
};

// One pending browser sign-in.
struct Auth0LoginAttempt {
  std::string pkce_verifier;
  std::string csrf_token;
  std::chrono::system_clock::time_point created_at;  // UTC, when the attempt was stored
};

// The pending sign-in attempts by polling id: a concurrent map, safe to use from any thread
// without further locking. It is split into shards with a lock each; a pass over the map locks
// one shard at a time. No operation fails.
class Auth0StateStore {
 public:
  Auth0StateStore() = default;
  Auth0StateStore(const Auth0StateStore&) = delete;
  Auth0StateStore& operator=(const Auth0StateStore&) = delete;

  // Stores a new attempt created now under the polling id, replacing one with the same id.
  void store_attempt(std::string polling_id, std::string pkce_verifier, std::string csrf_token);
  // Stores an attempt as it is (its creation time included).
  void insert(std::string polling_id, Auth0LoginAttempt attempt);
  // Copies of the attempt's PKCE verifier and CSRF value, in this order; none for an unknown id.
  // The attempt stays stored.
  std::optional<std::pair<std::string, std::string>> get_attempt(std::string_view polling_id) const;
  std::optional<Auth0LoginAttempt> find(std::string_view polling_id) const;
  // Removes the attempt of a finished sign-in; false when there was none.
  bool remove(std::string_view polling_id);
  // Removes every attempt whose age at `now` (now minus its creation time) is `max_age` or
  // more; attempts created after `now` stay. Returns how many were removed.
  std::size_t remove_older_than(std::chrono::seconds max_age, std::chrono::system_clock::time_point now);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Auth0LoginAttempt> attempts;
  };
  Shard& shard(std::string_view polling_id) const;
  mutable Shard shards_[kShards];
};

class AppState {
 public:
  // The state at start: `client` is the shared HTTP client of the sign-in and token-refresh
  // requests (10 s connect, 30 s per request), built by the caller; the sign-in store is empty;
  // the load error, the server URL and the onboarding flag are unset.
  explicit AppState(std::shared_ptr<api_clients::HttpClient> client);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The text of the most recent failed runtime-configuration load; nothing clears it.
  std::optional<std::string> get_config_load_error() const;
  void set_config_load_error(std::string text);

  // Copies share one connection pool.
  const std::shared_ptr<api_clients::HttpClient>& client() const noexcept { return client_; }

  RuntimeConfig& runtime_config() noexcept { return runtime_config_; }
  const RuntimeConfig& runtime_config() const noexcept { return runtime_config_; }

  const std::shared_ptr<Auth0StateStore>& auth0_state_store() const noexcept { return auth0_state_store_; }

  // The four accessors of RuntimeConfig, as the callers use them on AppState.
  std::optional<std::string> get_server_url() const { return runtime_config_.get_server_url(); }
  void set_server_url(std::string url) { runtime_config_.set_server_url(std::move(url)); }
  std::optional<bool> get_onboarding_completed() const { return runtime_config_.get_onboarding_completed(); }
  void set_onboarding_completed(bool completed) { runtime_config_.set_onboarding_completed(completed); }

 private:
  mutable std::mutex config_load_error_mutex_;
  std::optional<std::string> config_load_error_;
  std::shared_ptr<api_clients::HttpClient> client_;
  RuntimeConfig runtime_config_;
  std::shared_ptr<Auth0StateStore> auth0_state_store_;
};

}  // namespace vantrel::app_state
