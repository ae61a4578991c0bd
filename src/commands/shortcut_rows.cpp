#include "commands/shortcut_rows.hpp"

#include <memory>
#include <optional>

#include "dictation/serial_queue.hpp"
#include "runtime/runtime.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_configuration.hpp"

namespace vantrel::commands {
namespace {

using framework::AppHandle;
using TextOutcome = std::expected<void, std::string>;

// The shortcut commands wait for the configuration lock and for the X server (a grab is a round
// trip of the service's own connection, the modifier listener opens a display): they run off the
// event loop, one after another in the order they arrive, so that what the page asked last is
// what is registered.
dictation::SerialQueue& shortcut_queue() {
  static auto* queue = new dictation::SerialQueue();  // lives to the process's end
  return *queue;
}

runtime::Task<void> run_queued(std::shared_ptr<std::optional<runtime::Task<Outcome>>> operation,
                               dictation::OneShot<Outcome> result) {
  Outcome outcome = co_await std::move(**operation);  // a row's task answers its own failures
  result.set(std::move(outcome));
}

runtime::Task<Outcome> queued_outcome(dictation::OneShot<Outcome> result) { co_return co_await result.get(); }

// The row's task takes its place in the shortcut queue when the call arrives (the dispatcher makes
// it on the delivering thread, in arrival order) and waits there for its turn.
CommandRow queued_on_arrival(CommandRow row) {
  auto decoded = row.run_async;
  row.run_async = [decoded](framework::Invocation inv) -> runtime::Task<Outcome> {
    auto operation = std::make_shared<std::optional<runtime::Task<Outcome>>>(decoded(std::move(inv)));
    dictation::OneShot<Outcome> result;
    shortcut_queue().post([operation, result] { return run_queued(operation, result); });
    return queued_outcome(result);
  };
  return row;
}

runtime::Task<shortcuts::ConfigureOutcome> configure_native_shortcuts_command(
    AppHandle app, std::string video_shortcut, std::string voice_shortcut,
    std::optional<bool> request_accessibility_permission) {
  auto configure = shortcuts::configure_native_shortcuts(std::move(app), std::move(video_shortcut),
                                                         std::move(voice_shortcut),
                                                         request_accessibility_permission.value_or(false));
  co_return co_await std::move(configure);
}

runtime::Task<TextOutcome> clear_native_shortcuts_command(AppHandle app) {
  auto clear = shortcuts::clear_native_shortcuts(std::move(app));
  co_return co_await std::move(clear);
}

runtime::Task<TextOutcome> set_dictation_listening_command(AppHandle app, bool listening) {
  auto announce = shortcuts::set_dictation_listening(std::move(app), listening);
  co_return co_await std::move(announce);
}

// The registration starts the modifier listener (a display of its own) and may open the settings
// pane: it runs on the blocking pool.
runtime::Task<TextOutcome> register_native_modifier_shortcut_command(AppHandle app, std::string shortcut,
                                                                     std::optional<bool> request_accessibility_permission) {
  auto work = [app = std::move(app), shortcut = std::move(shortcut), request_accessibility_permission] {
    return shortcuts::native_modifier_shortcuts().register_shortcut(app, shortcut,
                                                                    request_accessibility_permission.value_or(false));
  };
  co_return co_await runtime::blocking(std::move(work));
}

// The registry's lock is held only for its map updates.
runtime::Task<TextOutcome> unregister_native_modifier_shortcut_command(std::string shortcut) {
  co_return shortcuts::native_modifier_shortcuts().unregister_shortcut(shortcut);
}

runtime::Task<std::expected<bool, std::string>> is_native_modifier_shortcut_registered_command(std::string shortcut) {
  co_return shortcuts::native_modifier_shortcuts().is_registered(shortcut);
}

}  // namespace

std::vector<CommandRow> shortcut_command_rows() {
  using namespace rows;
  return {
      queued_on_arrival(row<Mode::async, ErrorForm::text>("clear_native_shortcuts_command", params(app_handle()),
                                                          &clear_native_shortcuts_command)),
      queued_on_arrival(row<Mode::async, ErrorForm::text>(
          "configure_native_shortcuts_command",
          params(app_handle(), arg<std::string>("videoShortcut"), arg<std::string>("voiceShortcut"),
                 arg<std::optional<bool>>("requestAccessibilityPermission")),
          &configure_native_shortcuts_command)),
      queued_on_arrival(row<Mode::async, ErrorForm::text>("is_native_modifier_shortcut_registered_command",
                                                          params(arg<std::string>("shortcut")),
                                                          &is_native_modifier_shortcut_registered_command)),
      queued_on_arrival(row<Mode::async, ErrorForm::text>(
          "register_native_modifier_shortcut_command",
          params(app_handle(), arg<std::string>("shortcut"), arg<std::optional<bool>>("requestAccessibilityPermission")),
          &register_native_modifier_shortcut_command)),
      queued_on_arrival(row<Mode::async, ErrorForm::text>("set_dictation_listening_command",
                                                          params(app_handle(), arg<bool>("listening")),
                                                          &set_dictation_listening_command)),
      queued_on_arrival(row<Mode::async, ErrorForm::text>("unregister_native_modifier_shortcut_command",
                                                          params(arg<std::string>("shortcut")),
                                                          &unregister_native_modifier_shortcut_command)),
  };
}

}  // namespace vantrel::commands
