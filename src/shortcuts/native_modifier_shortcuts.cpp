/*
 * Keeps the registered modifier-only shortcuts and turns the flag words of a ModifierSource into
 * Pressed and Released events for the app. A registration checks the id and the accessibility
 * trust, starts the listener if none runs, then enters the shortcut; from there the source's
 * thread drives on_flags, which compares and emits. start_mutex_ keeps starts one at a time, while
 * mutex_ guards the registry and the start flags and is not held while waiting for a thread,
 * because the source's thread needs it too. The platform's start runs on a helper thread, so one
 * that hangs fails the registration instead of blocking it.
 */
#include "shortcuts/native_modifier_shortcuts.hpp"

#include <fmt/core.h>

#include "local_commands/settings_pane_opener.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/rendezvous.hpp"
#include "runtime/runtime.hpp"

#include <thread>

namespace vantrel::shortcuts {
namespace {

const log::Logger* logger() { return log::get("app::commands::native_shortcut_commands"); }

// Each function is replaced on its own, so a registered ModifierPlatform that sets only
// accessibility_trusted keeps the platform's source.
ModifierPlatform platform_of(const framework::AppHandle& app) {
  ModifierPlatform platform = default_modifier_platform();
  if (auto given = app.try_state<ModifierPlatform>()) {
    if (given->make_source) platform.make_source = given->make_source;
    if (given->accessibility_trusted) platform.accessibility_trusted = given->accessibility_trusted;
  }
  return platform;
}

std::shared_ptr<local_commands::SettingsPaneOpener> opener_of(const framework::AppHandle& app) {
  if (auto registered = app.try_state<local_commands::SettingsPaneOpener>()) return registered;
#ifdef __APPLE__
  return std::make_shared<local_commands::SpawnSettingsPaneOpener>("open");
#else
  return std::make_shared<local_commands::SpawnSettingsPaneOpener>();
#endif
}

}  // namespace

std::string modifier_event_json(std::string_view shortcut, std::string_view state) {
  return runtime::json::ObjectWriter()
      .field("shortcut", std::string(shortcut))
      .field("state", std::string(state))
      .take()
      .dump();
}

NativeModifierShortcuts::~NativeModifierShortcuts() {
  if (source_) source_->stop();
}

// An exception from fn may leave the registry half changed, so it poisons it: the exception goes
// on to the caller, and later calls return false without running fn until reset_for_tests.
template <typename F>
bool NativeModifierShortcuts::with_registry(F&& fn) {
  std::lock_guard guard(mutex_);
  if (poisoned_) return false;
  try {
    fn(registry_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return true;
}

std::vector<NativeModifierShortcuts::Change> NativeModifierShortcuts::evaluate_and_collect_changes(
    Registry& registry) {
  // Releases first, then presses, each in id order: a listener never sees two shortcuts held at
  // once because of the order of one change.
  std::vector<Change> released, pressed;
  // A shortcut matches only when the held set equals its own. With Shift and Control+Shift
  // registered, adding Control to a held Shift releases the first and presses the second.
  for (const auto& [id, wanted] : registry.shortcuts) {
    bool matches = wanted == registry.current;
    bool& was = registry.active[id];
    if (matches == was) continue;
    was = matches;
    (matches ? pressed : released).emplace_back(id, matches ? "Pressed" : "Released");
  }
  for (auto& change : pressed) released.push_back(std::move(change));
  return released;
}

std::expected<void, std::string> NativeModifierShortcuts::register_shortcut(const framework::AppHandle& app,
                                                                            std::string_view shortcut,
                                                                            bool request_permission) {
  const std::string id = normalize_shortcut_id(shortcut);
  if (id.empty()) return std::unexpected(std::string(kShortcutEmpty));
  auto wanted = parse_modifier_set(id);
  if (!wanted) return std::unexpected(std::string(kModifiersOnly));

  ModifierPlatform platform = platform_of(app);
  if (!platform.accessibility_trusted()) {
    // Opening the pane grants nothing by itself, so the call fails either way and the caller has
    // to register again.
    if (request_permission) {
      auto opened = opener_of(app)->open_settings_pane(kAccessibilityPane);
      if (!opened) logger()->warn("Failed to open macOS Accessibility settings: {}", opened.error());
    }
    return std::unexpected(std::string(kAccessibilityRequired));
  }
  if (auto started = start_listener_if_needed(app); !started) return started;
  // Registering an id again overwrites it. As active starts false, a combination already held is
  // reported at the next flag word if it still matches, not here.
  if (!with_registry([&](Registry& r) {
        r.shortcuts[id] = *wanted;
        r.active[id] = false;
      }))
    return std::unexpected(std::string(kRegistryPoisoned));
  return {};
}

// An unknown id succeeds too, and the listener keeps running when no shortcut is left.
std::expected<void, std::string> NativeModifierShortcuts::unregister_shortcut(std::string_view shortcut) {
  const std::string id = normalize_shortcut_id(shortcut);
  if (!with_registry([&](Registry& r) {
        r.shortcuts.erase(id);
        r.active.erase(id);
      }))
    return std::unexpected(std::string(kRegistryPoisoned));
  return {};
}

std::expected<bool, std::string> NativeModifierShortcuts::is_registered(std::string_view shortcut) {
  const std::string id = normalize_shortcut_id(shortcut);
  bool found = false;
  if (!with_registry([&](Registry& r) { found = r.shortcuts.contains(id); }))
    return std::unexpected(std::string(kRegistryPoisoned));
  return found;
}

std::expected<void, std::string> NativeModifierShortcuts::start_listener_if_needed(
    const framework::AppHandle& app) {
  // Held through the whole start, so two registrations at once cannot build two sources.
  std::lock_guard one_start(start_mutex_);
  bool running = false;
  {
    std::lock_guard guard(mutex_);
    if (poisoned_) return std::unexpected(std::string(kRegistryPoisoned));
    running = registry_.listener_running;
    if (!running && late_start_) return std::unexpected(std::string(kListenerStartLate));
    if (!running) {
      // The first app handle is kept for the events; later registrations do not replace it.
      if (!app_set_) {
        app_ = app;
        app_set_ = true;
      }
      starting_ = true;
      ended_while_starting_ = false;
    }
  }
  if (running) return {};

  // A source whose thread ended on its own is joined before a new one starts.
  if (source_) {
    // Done without mutex_: the old thread may be waiting for it in on_listener_end, and joining it
    // under the lock would deadlock.
    source_->stop();
    source_.reset();
  }
  ModifierPlatform platform = platform_of(app);
  std::unique_ptr<ModifierSource> source = platform.make_source ? platform.make_source() : nullptr;
  std::expected<void, std::string> started =
      source ? start_within_bound(source)
             : std::unexpected(
                   std::string("Native modifier shortcut listener failed to start (no modifier source)."));
  {
    std::lock_guard guard(mutex_);
    starting_ = false;
    // The new thread can end before this line runs. on_listener_end has then already set
    // listener_running to false, and without the flag this line would mark a dead listener as
    // running.
    if (started && !ended_while_starting_) registry_.listener_running = true;
  }
  if (!started) {
    logger()->warn("{}", started.error());
    return started;
  }
  source_ = std::move(source);
  return {};
}

std::expected<void, std::string> NativeModifierShortcuts::start_within_bound(std::unique_ptr<ModifierSource>& source) {
  using Started = std::expected<std::unique_ptr<ModifierSource>, std::string>;
  // A start past its bound is undone when it ends (a listener it started after all is stopped);
  // until then every later registration fails at once.
  runtime::Rendezvous<Started> start(
      [this](Started late) {
        // The late listener is stopped and destroyed before late_start_ is cleared, so no new
        // start can overlap it.
        if (late) {
          (*late)->stop();
          late->reset();
        }
        std::lock_guard guard(mutex_);
        late_start_ = false;
      },
      [this] {
        std::lock_guard guard(mutex_);
        late_start_ = true;
      });
  // A listener whose registration gave up reports nothing.
  ModifierSource::Callbacks callbacks{[this, start](std::uint64_t flags) {
                                        if (!start.abandoned()) on_flags(flags);
                                      },
                                      [this, start] {
                                        if (!start.abandoned()) on_listener_end();
                                      }};
  // The helper owns the source while it starts, so after a timeout the caller no longer holds it;
  // on success it comes back through the answer.
  std::thread([start, source = std::move(source), callbacks = std::move(callbacks)]() mutable {
    start.run(
        [&]() -> Started {
          auto started = source->start(std::move(callbacks));
          if (started) return std::move(source);
          source.reset();
          return std::unexpected(started.error());
        },
        [](std::string_view what) -> Started {
          return std::unexpected(fmt::format("Native modifier shortcut listener failed to start ({}).", what));
        });
  }).detach();  // the registry lives to the process's end

  auto started = start.wait_for(runtime::scaled(kListenerStartBound));
  // No answer means the bound has passed; an answer may still carry the start's own error, which
  // is passed on.
  if (!started) return std::unexpected(std::string(kListenerStartLate));
  if (!*started) return std::unexpected(started->error());
  source = std::move(**started);
  return {};
}

bool NativeModifierShortcuts::listener_running() {
  std::lock_guard guard(mutex_);
  return registry_.listener_running;
}

// Runs on the source's thread. Changes are worked out under the lock but emitted after its
// release, so code reached by an event can call back into the registry.
void NativeModifierShortcuts::on_flags(std::uint64_t flags) {
  std::vector<Change> changes;
  framework::AppHandle app;
  if (!with_registry([&](Registry& r) {
        r.current = modifiers_from_flags(flags);
        changes = evaluate_and_collect_changes(r);
        if (!changes.empty()) app = app_;
      }))
    return;
  if (!app) return;
  for (const auto& [id, state] : changes)
    app.emit_text(kModifierShortcutEvent, modifier_event_json(id, state));
}

// The shortcuts stay registered, but none counts as held any more. The listener is not restarted
// here; the next register_shortcut does that, as it finds listener_running false.
void NativeModifierShortcuts::on_listener_end() {
  std::lock_guard guard(mutex_);
  if (poisoned_) return;
  if (starting_) ended_while_starting_ = true;
  registry_.listener_running = false;
  registry_.current = ModifierSet{};
  registry_.active.clear();
}

// The source is stopped before mutex_ is taken, since its thread may need that lock to finish.
void NativeModifierShortcuts::reset_for_tests() {
  std::lock_guard one_start(start_mutex_);
  if (source_) {
    source_->stop();
    source_.reset();
  }
  std::lock_guard guard(mutex_);
  poisoned_ = false;
  registry_ = Registry{};
  app_ = framework::AppHandle{};
  app_set_ = false;
  late_start_ = false;
}

NativeModifierShortcuts& native_modifier_shortcuts() {
  static auto* shortcuts = new NativeModifierShortcuts();  // never destroyed: its thread may outlive main
  return *shortcuts;
}

}  // namespace vantrel::shortcuts
