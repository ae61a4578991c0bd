/*
 * Keeps pending sign-in attempts and a few shared values in memory for callers on different
 * threads. Attempts are spread over 16 maps, each with its own mutex, by a hash of the polling id,
 * so work on one id meets in one map and ids in other maps do not wait for it. Storing stamps the
 * current time and goes through insert; reading copies an attempt out and leaves it in place, so
 * it goes only by removal by id or by age.
 */
#include "app_state/app_state.hpp"

#include <functional>

namespace vantrel::app_state {

// ---- RuntimeConfig ----

std::optional<std::string> RuntimeConfig::get_server_url() const {
  std::lock_guard lock(server_url_mutex_);
  return server_url_;
}

void RuntimeConfig::set_server_url(std::string url) {
  std::optional<std::string> value(std::move(url));  // built before the lock; the move cannot fail
  std::lock_guard lock(server_url_mutex_);
  // The swap leaves the old URL in the local, which was declared before the guard and so is freed
  // after the unlock.
  server_url_.swap(value);
}

std::optional<bool> RuntimeConfig::get_onboarding_completed() const {
  std::lock_guard lock(onboarding_mutex_);
  return onboarding_completed_;
}

void RuntimeConfig::set_onboarding_completed(bool completed) {
  std::lock_guard lock(onboarding_mutex_);
  onboarding_completed_ = completed;
}

// ---- Auth0StateStore ----

Auth0StateStore::Shard& Auth0StateStore::shard(std::string_view polling_id) const {
  return shards_[std::hash<std::string_view>{}(polling_id) % kShards];
}

void Auth0StateStore::store_attempt(std::string polling_id, std::string pkce_verifier, std::string csrf_token) {
  insert(std::move(polling_id),
         Auth0LoginAttempt{std::move(pkce_verifier), std::move(csrf_token), std::chrono::system_clock::now()});
}

void Auth0StateStore::insert(std::string polling_id, Auth0LoginAttempt attempt) {
  Shard& s = shard(polling_id);
  std::optional<Auth0LoginAttempt> replaced;  // released after the lock
  std::lock_guard lock(s.mutex);
  // try_emplace leaves its arguments unmoved when the key exists, so the attempt is still whole
  // for the replacement below.
  auto [it, inserted] = s.attempts.try_emplace(std::move(polling_id), std::move(attempt));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(attempt);
  }
}

std::optional<Auth0LoginAttempt> Auth0StateStore::find(std::string_view polling_id) const {
  Shard& s = shard(polling_id);
  std::lock_guard lock(s.mutex);
  auto it = s.attempts.find(std::string(polling_id));
  if (it == s.attempts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::string, std::string>> Auth0StateStore::get_attempt(std::string_view polling_id) const {
  auto attempt = find(polling_id);
  if (!attempt) return std::nullopt;
  return std::pair{std::move(attempt->pkce_verifier), std::move(attempt->csrf_token)};
}

bool Auth0StateStore::remove(std::string_view polling_id) {
  Shard& s = shard(polling_id);
  std::unordered_map<std::string, Auth0LoginAttempt>::node_type node;  // released after the lock
  std::lock_guard lock(s.mutex);
  auto it = s.attempts.find(std::string(polling_id));
  if (it == s.attempts.end()) return false;
  // extract unlinks the entry without destroying it, so its strings are freed once the lock is
  // gone.
  node = s.attempts.extract(it);
  return true;
}

std::size_t Auth0StateStore::remove_older_than(std::chrono::seconds max_age,
                                               std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    // With a maximum age of 600 s, an attempt stored 600 s ago goes and one stored 599 s ago
    // stays.
    removed += std::erase_if(s.attempts, [&](const auto& entry) { return now - entry.second.created_at >= max_age; });
  }
  return removed;
}

// Shards are counted one after another, so under concurrent changes the sum may match no single
// moment.
std::size_t Auth0StateStore::size() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.attempts.size();
  }
  return n;
}

// ---- AppState ----

AppState::AppState(std::shared_ptr<api_clients::HttpClient> client)
    : client_(std::move(client)), auth0_state_store_(std::make_shared<Auth0StateStore>()) {}

std::optional<std::string> AppState::get_config_load_error() const {
  std::lock_guard lock(config_load_error_mutex_);
  return config_load_error_;
}

void AppState::set_config_load_error(std::string text) {
  std::optional<std::string> value(std::move(text));
  std::lock_guard lock(config_load_error_mutex_);
  // A later failure replaces the earlier text, which is freed after the unlock.
  config_load_error_.swap(value);
}

}  // namespace vantrel::app_state
