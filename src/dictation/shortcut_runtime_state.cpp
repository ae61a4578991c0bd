/*
 * Keeps one process-wide record behind a mutex and gives access to it through callbacks that run
 * under the lock. Tray-state events flow from the listener through payload parsing and a word
 * match into the screen-recording flag, which readers fetch through the same locked path. The two
 * clock functions stand apart from the record and take no lock.
 */
#include "dictation/shortcut_runtime_state.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "runtime/json.hpp"
#include "runtime/runtime.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::dictation {
namespace {

struct Cell {
  std::mutex lock;
  bool poisoned = false;
  ShortcutRuntimeState state;
};

Cell& cell() {
  static Cell* c = new Cell();  // never destroyed: listeners may run during the process's end
  return *c;
}

}  // namespace

// The mutex is not recursive, so fn must not call this function or another one that locks the
// cell.
bool with_shortcut_state(const std::function<void(ShortcutRuntimeState&)>& fn) {
  auto& c = cell();
  std::lock_guard guard(c.lock);
  if (c.poisoned) return false;
  try {
    fn(c.state);
  } catch (...) {
    // Set while the guard still holds the lock, so no other thread can enter between the failure
    // and the mark.
    c.poisoned = true;
    throw;
  }
  return true;
}

bool shortcut_state_poisoned() {
  auto& c = cell();
  std::lock_guard guard(c.lock);
  return c.poisoned;
}

std::optional<bool> screen_recording_active() {
  bool active = false;
  if (!with_shortcut_state([&](ShortcutRuntimeState& s) { active = s.screen_recording_active; }))
    return std::nullopt;
  return active;
}

namespace {
std::atomic<bool> g_steady_fixed{false};
std::atomic<std::int64_t> g_steady_at{0};
}  // namespace

std::int64_t steady_ms() {
  if (g_steady_fixed.load()) return g_steady_at.load();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_steady_ms_override(std::optional<std::int64_t> ms) {
  // The value is stored before the flag, so a thread that sees fixing switched on does not read
  // the earlier value.
  if (ms) g_steady_at.store(*ms);
  g_steady_fixed.store(ms.has_value());
}

std::int64_t now_ms() {
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Leaves room for the up to 999 milliseconds added below, so neither the product nor the sum can
  // overflow. For 1.5 s after the epoch, secs is 1 and nanos 500000000, which gives 1000 + 500 =
  // 1500.
  if (secs.count() > (kMax - 999) / 1000) return kMax;
  return secs.count() * 1000 + nanos / 1'000'000;
}

std::string tray_state_text(std::string_view payload_json) {
  auto parsed = runtime::json::parse(payload_json);
  if (parsed) {
    if (parsed->is_object()) {
      auto it = parsed->find("state");
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
      // A `state` of another kind makes the object unreadable as a payload: fall through.
    }
    if (parsed->is_string()) return parsed->get<std::string>();
  }
  // Reached for text that is not JSON and for JSON with no usable string. An object without a
  // string state comes back as its whole JSON text, which matches no state word and so clears the
  // flag.
  return std::string(payload_json);
}

bool is_video_recording_state(std::string_view state_text) {
  std::string_view t = utils::trim_unicode_whitespace(state_text);
  constexpr std::string_view kWord = "video_recording";
  // Equal lengths make the indexing below safe and rule out longer words that merely begin the
  // same way.
  if (t.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

void handle_activity_payload(std::string_view payload_json) {
  // Parsing happens before the lock is taken, so an exception here cannot mark the record broken.
  std::string text = tray_state_text(payload_json);
  bool active = is_video_recording_state(text);
  (void)with_shortcut_state([&](ShortcutRuntimeState& s) { s.screen_recording_active = active; });
}

void ensure_activity_listener(const framework::AppHandle& app) {
  (void)with_shortcut_state([&](ShortcutRuntimeState& s) {
    // The stored id is the once-only marker. Check and registration share one locked section, so
    // two callers cannot both install a listener.
    if (s.activity_listener_id) return;
    s.activity_listener_id = app.listen(
        "vantrel:tray-state", [](const framework::Event& event) { handle_activity_payload(event.payload); });
  });
}

void reset_shortcut_state_for_tests() {
  auto& c = cell();
  std::lock_guard guard(c.lock);
  c.poisoned = false;
  c.state = ShortcutRuntimeState{};
}

}  // namespace vantrel::dictation
