/*
 * Builds the table rows for key/value settings, stored state, onboarding and the system settings
 * pane. Reading and writing a key each exist in several forms under one command name: the wrappers
 * here merge those rows into one, whose runner inspects the body of each call and passes it to the
 * matching form. JSON forms take key and options from arguments, raw forms from request headers.
 * The lambdas fetch the settings repository from the app handle at call time and leave the work to
 * local_commands.
 */
#include "commands/settings_rows.hpp"

#include "app_state/app_state.hpp"
#include "local_commands/settings_commands.hpp"
#include "local_commands/settings_pane_opener.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::commands {
namespace {

namespace lc = local_commands;
using framework::AppHandle;

lc::SettingsRepositoryPtr settings_of(const AppHandle& app) { return app.try_state<db_utils::SettingsRepository>(); }

// Lets the onboarding commands read and write the flag without knowing AppState. Both closures
// hold a shared_ptr copy, so the state lives as long as the returned flag does.
lc::OnboardingFlag flag_of(std::shared_ptr<app_state::AppState> state) {
  return lc::OnboardingFlag{[state] { return state->get_onboarding_completed(); },
                            [state](bool v) { state->set_onboarding_completed(v); }};
}

// Starting the opener is a child process: on the blocking pool, never on the event loop.
runtime::Task<Status> open_section(AppHandle app, std::string section) {
  std::shared_ptr<lc::SettingsPaneOpener> opener = app.try_state<lc::SettingsPaneOpener>();
  if (!opener) opener = std::make_shared<lc::SpawnSettingsPaneOpener>();
  // The closure shares ownership of the opener, so *opener stays valid on the pool thread even if
  // the app drops its registration meanwhile.
  auto work = [opener, section = std::move(section)] { return lc::open_system_settings_section_command(section, *opener); };
  co_return co_await runtime::blocking(std::move(work));
}

// Copies the header's text into a string of its own, so the result may outlive the request. An
// absent header gives nullopt, while one that is present but empty gives an empty string; callers
// can tell the two apart.
std::optional<std::string> header_of(const CommandRequest& request, const char* name) {
  auto header = request.headers.get(name);
  return header ? std::optional<std::string>(std::string(*header)) : std::nullopt;
}

std::optional<std::string> key_header(const CommandRequest& request) { return header_of(request, lc::kSettingsKeyHeader); }

// The base counts by its value but the edit header by its presence alone: even a value of "false"
// marks the write as an edit.
lc::StateWriteForm state_form(const CommandRequest& request) {
  return lc::StateWriteForm{header_of(request, lc::kStateBaseHeader), request.headers.get(lc::kStateEditHeader).has_value()};
}

// The JSON form of a write that names a base or carries an edit of the stored state goes to the
// row that takes those arguments; the command list shows the plain form.
CommandRow with_state_form(CommandRow plain, CommandRow state_form) {
  // Both runners are taken out before plain.run_async is replaced; the new runner would otherwise
  // have to call itself. Of the state_form row only the runner survives, its name and parameter
  // list are dropped.
  auto plain_run = std::move(plain.run_async);
  auto state_run = std::move(state_form.run_async);
  plain.run_async = [plain_run, state_run](framework::Invocation inv) -> runtime::Task<Outcome> {
    // Raw bodies are ruled out before json() is asked for. Only the presence of a member counts,
    // not its value: {"key":"a","value":"b"} takes the plain form, and adding "stateEdit":false
    // already selects the state form. A body that is not an object also goes to the plain row,
    // whose decoding then answers it.
    const bool state = !inv.body.is_raw() && inv.body.json().is_object() &&
                       (inv.body.json().contains("stateBase") || inv.body.json().contains("stateEdit"));
    // The choice is complete before inv is moved, and just one branch runs, so the invocation is
    // consumed once.
    return state ? state_run(std::move(inv)) : plain_run(std::move(inv));
  };
  return plain;
}

// One command in two forms: its JSON arguments, or a raw request (the page's large values travel
// as the raw body, unescaped). The row lists the JSON form's parameters.
CommandRow json_or_raw(CommandRow json_form, CommandRow raw_form) {
  auto json_run = std::move(json_form.run_async);
  auto raw_run = std::move(raw_form.run_async);
  json_form.run_async = [json_run, raw_run](framework::Invocation inv) -> runtime::Task<Outcome> {
    // The condition is evaluated before either branch moves inv, so is_raw() still sees the whole
    // body.
    return inv.body.is_raw() ? raw_run(std::move(inv)) : json_run(std::move(inv));
  };
  return json_form;
}

}  // namespace

std::vector<CommandRow> settings_command_rows() {
  using namespace rows;
  using app_state::AppState;
  // Where the wrappers nest, the raw check is outermost: a set call is first split into raw or
  // JSON, and only JSON calls are then split into plain or state form. All rows merged this way
  // carry the same command name.
  return {
      json_or_raw(row<Mode::async, ErrorForm::serializable>(
                      "get_key_value_command", params(app_handle(), arg<std::string>("key")),
                      [](AppHandle app, std::string key) {
                        return lc::get_key_value_command(settings_of(app), std::move(key));
                      }),
                  row<Mode::async, ErrorForm::serializable>(
                      "get_key_value_command", params(app_handle(), request()),
                      [](AppHandle app, CommandRequest r) {
                        // The key and the base travel as headers here, and either may be absent;
                        // that is passed on as nullopt for the command to handle.
                        return lc::get_key_value_raw_command(settings_of(app), key_header(r),
                                                             header_of(r, lc::kStateBaseHeader));
                      })),
      json_or_raw(with_state_form(
                      row<Mode::async, ErrorForm::serializable>(
                          "set_key_value_command",
                          params(app_handle(), arg<std::string>("key"), arg<std::string>("value")),
                          [](AppHandle app, std::string key, std::string value) {
                            return lc::set_key_value_command(settings_of(app), std::move(key), std::move(value));
                          }),
                      row<Mode::async, ErrorForm::serializable>(
                          "set_key_value_command",
                          params(app_handle(), arg<std::string>("key"), arg<std::string>("value"),
                                 arg<std::optional<std::string>>("stateBase"), arg<std::optional<bool>>("stateEdit")),
                          [](AppHandle app, std::string key, std::string value, std::optional<std::string> base,
                             std::optional<bool> edit) {
                            // A missing stateEdit means false, so a call that names only stateBase
                            // is not treated as an edit.
                            return lc::set_key_value_command(settings_of(app), std::move(key), std::move(value),
                                                             lc::StateWriteForm{std::move(base), edit.value_or(false)});
                          })),
                  row<Mode::async, ErrorForm::serializable>(
                      "set_key_value_command", params(app_handle(), request()),
                      [](AppHandle app, CommandRequest r) {
                        auto form = state_form(r);
                        // Only the body is moved out of the request. The order in which arguments
                        // are evaluated is not fixed, so moving the whole of r here could empty
                        // the headers before key_header reads them.
                        return lc::set_key_value_raw_command(settings_of(app), key_header(r), std::move(r.body),
                                                             std::move(form));
                      })),
      row<Mode::async, ErrorForm::serializable>("get_state_head_command", params(app_handle(), request()),
                                                [](AppHandle app, CommandRequest r) {
                                                  // The request body is handed over undecoded, so the
                                                  // command itself must handle both JSON and raw
                                                  // content.
                                                  return lc::get_state_head_command(settings_of(app), std::move(r.body));
                                                }),
      row<Mode::async, ErrorForm::serializable>("get_state_items_command", params(app_handle(), request()),
                                                [](AppHandle app, CommandRequest r) {
                                                  return lc::get_state_items_command(settings_of(app), std::move(r.body));
                                                }),
      row<Mode::async, ErrorForm::serializable>(
          "is_onboarding_completed_command", params(app_handle(), state<AppState>("appState")),
          [](AppHandle app, std::shared_ptr<AppState> s) {
            return lc::is_onboarding_completed_command(settings_of(app), flag_of(std::move(s)));
          }),
      row<Mode::async, ErrorForm::serializable>(
          "set_onboarding_completed_command", params(app_handle(), state<AppState>("appState")),
          [](AppHandle app, std::shared_ptr<AppState> s) {
            return lc::set_onboarding_completed_command(settings_of(app), flag_of(std::move(s)));
          }),
      row<Mode::async, ErrorForm::serializable>("open_system_settings_section_command",
                                                params(app_handle(), arg<std::string>("section")), &open_section),
  };
}

}  // namespace vantrel::commands
