#include "db_utils/stored_voice_preferences.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/json.hpp"

namespace vantrel::db_utils {
namespace {

namespace rj = runtime::json;

// What is known of one database's `state_v1`. `order` says how recent the knowledge is: each
// remember and each first read takes the next number when it begins, and a result only replaces
// one that began before it (a slow check of an older text cannot overwrite a newer one).
struct Known {
  std::weak_ptr<DbPool> pool;
  std::uint64_t order = 0;
  std::optional<StoredVoicePreferences> preferences;
};

struct Memory {
  std::mutex mutex;
  std::vector<Known> known;  // one entry a database pool the program opened
  std::atomic<std::uint64_t> next_order{0};
};

Memory& memory() {
  static auto* m = new Memory();  // lives to the process's end
  return *m;
}

bool same_pool(const std::weak_ptr<DbPool>& a, const DbPoolPtr& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The entry of `pool`, under the lock; entries of pools that have ended are dropped on the way.
Known* find_known(Memory& m, const DbPoolPtr& pool) {
  std::erase_if(m.known, [](const Known& k) { return k.pool.expired(); });
  auto it = std::ranges::find_if(m.known, [&](const Known& k) { return same_pool(k.pool, pool); });
  return it == m.known.end() ? nullptr : &*it;
}

// Keeps what a remember or a read that began with `order` found, unless something newer is known.
// Returns what is known afterwards.
std::optional<StoredVoicePreferences> keep(const DbPoolPtr& pool, std::uint64_t order,
                                           std::optional<StoredVoicePreferences> preferences) {
  Memory& m = memory();
  std::lock_guard guard(m.mutex);
  Known* k = find_known(m, pool);
  if (!k) {
    m.known.push_back(Known{pool, order, std::move(preferences)});
    return m.known.back().preferences;
  }
  if (k->order < order) {
    k->order = order;
    k->preferences = std::move(preferences);
  }
  return k->preferences;
}

}  // namespace

namespace {

std::optional<StoredVoicePreferences> preferences_of(const rj::Value& prefs) {
  if (!prefs.is_object()) return std::nullopt;
  StoredVoicePreferences out;
  auto text = [&](const char* key, std::optional<std::string>& field) {
    auto it = prefs.find(key);
    if (it == prefs.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!text("languageCode", out.language_code) || !text("vocabularyHints", out.vocabulary_hints) ||
      !text("transcriptionModel", out.transcription_model))
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<StoredVoicePreferences> parse_stored_voice_preferences(std::string_view state_v1) {
  // The whole text is checked (a bad text anywhere counts as none), but only this member is built:
  // the history's lists before it are scanned, not copied into a tree.
  auto member = rj::parse_strict_member(state_v1, "voicePreferences");
  if (!member || !*member) return std::nullopt;
  return preferences_of(**member);
}

std::optional<StoredVoicePreferences> parse_voice_preferences_member(std::string_view member_text) {
  auto member = rj::parse_strict(member_text);
  if (!member) return std::nullopt;
  return preferences_of(*member);
}

void remember_voice_preferences(const SettingsRepository& repo, std::optional<StoredVoicePreferences> preferences) {
  if (!repo.pool()) return;
  const std::uint64_t order = ++memory().next_order;
  keep(repo.pool(), order, std::move(preferences));
}

void remember_stored_setting(const SettingsRepository& repo, std::string_view key, std::string_view value) {
  if (key != kStateKey || !repo.pool()) return;
  const std::uint64_t order = ++memory().next_order;
  keep(repo.pool(), order, parse_stored_voice_preferences(value));
}

runtime::Task<std::optional<StoredVoicePreferences>> stored_voice_preferences(const SettingsRepository& repo) {
  const DbPoolPtr& pool = repo.pool();
  std::uint64_t order = 0;
  if (pool) {
    Memory& m = memory();
    std::lock_guard guard(m.mutex);
    if (Known* k = find_known(m, pool)) co_return k->preferences;
    order = ++m.next_order;
  }
  auto value = co_await repo.get_value(std::string(kStateKey));
  if (!value) co_return std::nullopt;  // not kept: the next start reads again
  std::optional<StoredVoicePreferences> preferences;
  if (*value) preferences = parse_stored_voice_preferences(**value);
  if (!pool) co_return preferences;
  co_return keep(pool, order, std::move(preferences));
}

}  // namespace vantrel::db_utils
