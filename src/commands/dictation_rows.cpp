/*
 * Turns dictation calls into work for the dictation, clipboard and event code, and converts the
 * results into the reply or error form of the row. The coroutines take decoded arguments, await
 * one operation and pass on its text or error. Start and stop are wrapped once more by
 * issued_on_arrival: an issue function makes the dictation task straight from the invocation while
 * run_async is being called, and the row's normal decoding runs only when that function declines.
 * Both routes call the same dictation functions.
 */
#include "commands/dictation_rows.hpp"

#include <fmt/core.h>

#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "dictation/dictation.hpp"
#include "dictation/refinement.hpp"
#include "dictation/transcription.hpp"
#include "platform/clipboard.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::commands {
namespace {

namespace json = runtime::json;
using app_state::AppState;
using auth::TokenManager;
using framework::AppHandle;
using TextOutcome = std::expected<void, std::string>;

// {text}: the answer of transcription and refinement.
struct TextResult {
  std::string text;
  json::OrderedValue to_json() const { return json::ObjectWriter().field("text", text).take(); }
};

// The state store is asked on every call, so a clipboard registered later takes over from the
// fallback. The fallback is made once, by the first call that finds none registered, and is shared
// by later calls that need it.
std::shared_ptr<platform::Clipboard> clipboard_of(const AppHandle& app) {
  if (auto registered = app.try_state<platform::Clipboard>()) return registered;
  static const auto fallback = platform::fallback_clipboard();
  return fallback;
}

runtime::Task<Result<TextResult>> transcribe_audio_command(
    AppHandle app, std::vector<std::uint8_t> audio_data, std::int64_t duration_ms, std::string mime_type,
    std::string filename, std::optional<std::string> language, std::optional<std::string> prompt,
    std::optional<float> temperature, std::optional<std::string> model) {
  dictation::TranscriptionRequest request;
  request.audio.assign(audio_data.begin(), audio_data.end());
  request.duration_ms = duration_ms;
  request.mime_type = std::move(mime_type);
  request.filename = std::move(filename);
  request.language = std::move(language);
  request.prompt = std::move(prompt);
  request.temperature = temperature;
  request.model = std::move(model);
  auto text = co_await dictation::transcribe_audio(std::move(app), std::move(request));
  if (!text) co_return fail(std::move(text).error());
  co_return TextResult{std::move(*text)};
}

// issue_start is tried first for this command, so this body runs only for a call whose arguments
// it declined, and then only if the row's own decoding accepts them.
runtime::Task<TextOutcome> start_native_dictation_command(AppHandle app, std::optional<std::string> language,
                                                          std::optional<std::string> prompt,
                                                          std::optional<std::string> model) {
  auto start = dictation::start_native_dictation_with_fallbacks(std::move(app), std::move(language),
                                                                std::move(prompt), std::move(model));
  co_return co_await std::move(start);
}

runtime::Task<TextOutcome> stop_native_dictation_command(AppHandle app) {
  auto finalize = dictation::finalize_native_dictation_internal(std::move(app));
  co_return co_await std::move(finalize);
}

runtime::Task<TextOutcome> vantrel_set_clipboard_text_command(AppHandle app, std::string text) {
  // The local shared pointer lives in the coroutine frame, so the clipboard stays alive until
  // set_text has finished, even if the state store lets go of it meanwhile.
  auto clipboard = clipboard_of(app);
  co_return co_await clipboard->set_text(std::move(text));
}

runtime::Task<TextOutcome> vantrel_try_paste_command(AppHandle app) {
  co_return co_await dictation::paste_transcript(clipboard_of(app));
}

// Only emits an event with a null payload. Success means that the emit worked, not that a
// recording has stopped; a failed emit is logged and returned with the same message.
TextOutcome stop_screen_recording(AppHandle app) {
  auto sent = app.emit("stop-recording-request", nullptr);
  if (sent) return {};
  std::string message =
      fmt::format("Failed to emit stop-recording-request event: {}", sent.error().message());
  log::get("app::commands::screen_recording_commands")->error("{}", message);
  return std::unexpected(std::move(message));
}

// The row uses the text error form, so a failure is flattened to its display text here and logged.
// Transcription differs: its row is serializable and its error is passed on as an AppError.
runtime::Task<std::expected<TextResult, std::string>> vantrel_refine_text_command(
    AppHandle app, std::shared_ptr<AppState> state, std::shared_ptr<TokenManager> tokens, std::string text,
    std::optional<std::string> instruction, std::optional<std::string> model,
    std::optional<float> temperature, std::optional<std::uint32_t> max_tokens) {
  dictation::RefineArguments args{std::move(text), std::move(instruction), std::move(model), temperature,
                                  max_tokens};
  auto refined = co_await dictation::vantrel_refine_text_entry(std::move(app), std::move(state),
                                                               std::move(tokens), std::move(args));
  if (!refined) {
    std::string message = refined.error().display();
    log::get("app::commands::vantrel_text_commands")
        ->error("vantrel_refine_text_command failed: {}", message);
    co_return std::unexpected(std::move(message));
  }
  co_return TextResult{std::move(*refined)};
}

// Calls issued on arrival bypass the row's own conversion, so this does it for them: an error text
// becomes a rejection carrying that text, and success becomes a null reply.
runtime::Task<Outcome> outcome_of(runtime::Task<TextOutcome> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return Outcome::rejected(std::move(result).error());
  co_return Outcome::success(nullptr);
}

// A dictation start or stop takes its place in the dictation queue when the call arrives (the
// dispatcher makes a row's task on its own thread, in arrival order), so a stop sent right after
// a start always finds the recording. `issue` returns none when the arguments do not decode; the
// row's own decoding then answers the call.
using Issue = std::function<std::optional<runtime::Task<TextOutcome>>(const framework::Invocation&)>;
// The row's original run_async is copied before the member is overwritten, so the new one can fall
// back to it. The lambda has no co_await or co_return and is therefore an ordinary function: issue
// runs during the call itself, not when the returned task is awaited. Making it a coroutine could
// put off the issue until the task first runs, and with that lose the arrival order.
CommandRow issued_on_arrival(CommandRow row, Issue issue) {
  auto decoded = row.run_async;
  row.run_async = [decoded, issue](framework::Invocation inv) -> runtime::Task<Outcome> {
    auto issued = issue(inv);
    // issue saw the invocation only by const reference, so it is still whole and can be moved into
    // the row's own decoding.
    if (!issued) return decoded(std::move(inv));
    return outcome_of(std::move(*issued));
  };
  return row;
}

// An optional text argument: absent or null is none; another kind does not decode.
std::optional<std::optional<std::string>> optional_text(const framework::Invocation& inv, const char* key) {
  // The outer optional tells whether decoding worked, the inner one whether a value was given. For
  // the key "language", {"language": "de"} gives a filled inner optional, {} and {"language":
  // null} give an empty inner one, and {"language": 5} gives an empty outer one, as does a raw
  // body or JSON that is not an object.
  if (inv.body.is_raw()) return std::nullopt;
  const auto& body = inv.body.json();
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  // Naming the inner type fills the outer optional with an empty inner one. Returning std::nullopt
  // here would report a decoding failure instead.
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>{it->get<std::string>()};
}

// One argument that does not decode declines the whole call: with {"language": "en", "prompt": 3}
// no dictation is started here and the row's decoding answers. The three keys must stay equal to
// those in the row's params, or the two routes would read different arguments.
std::optional<runtime::Task<TextOutcome>> issue_start(const framework::Invocation& inv) {
  auto language = optional_text(inv, "language");
  auto prompt = optional_text(inv, "prompt");
  auto model = optional_text(inv, "model");
  if (!language || !prompt || !model) return std::nullopt;
  return dictation::start_native_dictation_with_fallbacks(inv.app, std::move(*language), std::move(*prompt),
                                                          std::move(*model));
}

// Reads no arguments and so never declines; a stop is issued on arrival whatever its body holds.
std::optional<runtime::Task<TextOutcome>> issue_finalize(const framework::Invocation& inv) {
  return dictation::finalize_native_dictation_internal(inv.app);
}

}  // namespace

// Only start and stop are wrapped; the other rows keep the run_async that row() gave them. The
// params follow the order of the function's parameters, and the key may be spelled differently
// from the parameter, as with "audioData" and audio_data. Language, prompt and model share one
// type, so a swap of two would not show up as a type error.
std::vector<CommandRow> dictation_command_rows() {
  using namespace rows;
  return {
      issued_on_arrival(
          row<Mode::async, ErrorForm::text>(
              "start_native_dictation_command",
              params(app_handle(), arg<std::optional<std::string>>("language"),
                     arg<std::optional<std::string>>("prompt"), arg<std::optional<std::string>>("model")),
              &start_native_dictation_command),
          issue_start),
      issued_on_arrival(
          row<Mode::async, ErrorForm::text>("stop_native_dictation_command", params(app_handle()),
                                            &stop_native_dictation_command),
          issue_finalize),
      row<Mode::sync, ErrorForm::text>("stop_screen_recording", params(app_handle()), &stop_screen_recording),
      row<Mode::async, ErrorForm::serializable>(
          "transcribe_audio_command",
          params(app_handle(), arg<std::vector<std::uint8_t>>("audioData"), arg<std::int64_t>("durationMs"),
                 arg<std::string>("mimeType"), arg<std::string>("filename"),
                 arg<std::optional<std::string>>("language"), arg<std::optional<std::string>>("prompt"),
                 arg<std::optional<float>>("temperature"), arg<std::optional<std::string>>("model")),
          &transcribe_audio_command),
      row<Mode::async, ErrorForm::text>(
          "vantrel_refine_text_command",
          params(app_handle(), state<AppState>("appState"), state<TokenManager>("tokenManager"),
                 arg<std::string>("text"), arg<std::optional<std::string>>("instruction"),
                 arg<std::optional<std::string>>("model"), arg<std::optional<float>>("temperature"),
                 arg<std::optional<std::uint32_t>>("maxTokens")),
          &vantrel_refine_text_command),
      row<Mode::async, ErrorForm::text>("vantrel_set_clipboard_text_command",
                                        params(app_handle(), arg<std::string>("text")),
                                        &vantrel_set_clipboard_text_command),
      row<Mode::async, ErrorForm::text>("vantrel_try_paste_command", params(app_handle()),
                                        &vantrel_try_paste_command),
  };
}

}  // namespace vantrel::commands
