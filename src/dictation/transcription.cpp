/*
 * Checks a transcription request, uploads it as a multipart form through the server client and
 * turns the answer into text or an application error. Local checks come first, then the client
 * lookup, then a send whose request is built by a callback for each attempt. A 2xx answer yields
 * its text field, and other statuses go through the server error mapping. The public entry wraps
 * this flow so that each failure it returns is also logged.
 */
#include "dictation/transcription.hpp"

#include <fmt/core.h>

#include "api_clients/client_slots.hpp"
#include "api_clients/http_client.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "api_clients/renewing_send.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::dictation {
namespace {

namespace json = runtime::json;
using api_clients::HttpRequest;
using api_clients::MultipartPart;

constexpr std::string_view kLogTarget = "app::commands::audio_commands";
const log::Logger* logger() { return log::get(kLogTarget); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// "é" counts once.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string shown(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : "None";
}

// The first `n` code points of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the character after the last wanted one, so the continuation
      // bytes of the last one are kept. For "éa" and n = 1, the loop breaks at index 2 and returns
      // both bytes of "é".
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

std::string form_float(float f) {
  std::string text = json::float_text(f);
  // Whole numbers are sent without a fraction: "1.0" becomes "1", while "0.5" stays as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// An insecure destination keeps the failure's own error; the other kinds become an HttpError
// carrying only the message.
AppError transport_error(const api_clients::HttpFailure& failure) {
  if (failure.kind == api_clients::HttpFailureKind::InsecureDestination) return failure.to_app_error();
  return AppError::HttpError(failure.message);
}

}  // namespace

Result<std::string> get_mime_type_from_filename(std::string_view filename) {
  // The directory part is cut first, so a dot in a folder name is not taken for an extension:
  // "a.b/clip" has none.
  auto slash = filename.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A name that only starts with a dot, such as ".wav", counts as having no extension. "clip."
  // gives an empty one and is refused by the same check below.
  std::string_view ext =
      (dot == std::string_view::npos || dot == 0) ? std::string_view() : name.substr(dot + 1);
  if (ext.empty() || !utils::is_valid_utf8(ext))
    return fail(AppError::ValidationError("Audio file has no extension"));
  // The lowered copy serves the lookup only, so "clip.WAV" finds audio/wav while the error text
  // shows the extension as it was written.
  std::string lower(ext);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"wav", "audio/wav"},   {"mp3", "audio/mpeg"},  {"m4a", "audio/x-m4a"}, {"ogg", "audio/ogg"},
      {"webm", "audio/webm"}, {"flac", "audio/flac"}, {"aac", "audio/aac"},   {"mp4", "audio/mp4"}};
  for (const auto& [key, type] : kTypes)
    if (key == lower) return std::string(type);
  return fail(
      AppError::ValidationError(fmt::format("Unsupported audio file extension for transcription: .{}", ext)));
}

namespace {

runtime::Task<Result<std::string>> transcribe(framework::AppHandle app, TranscriptionRequest req) {
  logger()->info("Transcribing audio: size={} bytes, duration={}ms, mime_type={}, language={}, model={}",
                 req.audio.size(), req.duration_ms, req.mime_type, shown(req.language), shown(req.model));
  // The bound is inclusive: 1024 bytes pass and 1023 fail.
  if (req.audio.size() < kMinAudioBytes)
    co_return fail(AppError::ValidationError(
        fmt::format("Audio data too small: {} bytes (minimum 1024 bytes required)", req.audio.size())));
  if (req.duration_ms <= 0) co_return fail(AppError::ValidationError("Duration must be greater than 0"));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (req.temperature && !(*req.temperature >= 0.0f && *req.temperature <= 1.0f))
    co_return fail(AppError::ValidationError("Temperature must be between 0 and 1"));
  // The limit applies to the trimmed prompt in code points, but the form carries the prompt
  // untrimmed.
  if (req.prompt && code_points(utils::trim_unicode_whitespace(*req.prompt)) > kMaxPromptChars)
    co_return fail(AppError::ValidationError("Prompt must be 1000 characters or less"));

  auto slot = app.try_state<api_clients::ServerProxyClientSlot>();
  auto client = co_await api_clients::get_server_proxy_client(slot.get());
  if (!client) co_return fail(std::move(client).error());
  // Comes after the client lookup, so a failed lookup is reported ahead of a missing model. The
  // later uses of *req.model rely on this check.
  if (!req.model) co_return fail(AppError::ValidationError("Transcription model must be specified"));

  logger()->info(
      "Sending transcription request with extended params - model: {}, language: {}, prompt: {}, temp: {}",
      *req.model, shown(req.language),
      req.prompt ? fmt::format("Some(\"{}...\")", first_chars(*req.prompt, 50)) : std::string("None"),
      req.temperature ? fmt::format("Some({})", form_float(*req.temperature)) : std::string("None"));
  logger()->debug("Audio file: {}, size: {} bytes", req.filename, req.audio.size());

  const std::string url = (*client)->server_url() + std::string(api_clients::kTranscriptionEndpoint);
  auto mime = get_mime_type_from_filename(req.filename);

  // The callback may run a second time after a token renewal, so it builds the parts afresh and
  // must not move anything out of req. Its references point into this coroutine's frame, which
  // stays alive while the send is awaited.
  api_clients::RequestBuilder build = [&req, &url, &mime](const std::string& token) -> Result<HttpRequest> {
    // Checked after the token is read, before anything is sent.
    if (!mime) return fail(mime.error());
    std::vector<MultipartPart> parts;
    parts.push_back(MultipartPart::text("model", *req.model));
    parts.push_back(MultipartPart::text("durationMs", std::to_string(req.duration_ms)));
    parts.push_back(MultipartPart::bytes("file", req.audio, req.filename, *mime));
    if (req.language) parts.push_back(MultipartPart::text("language", *req.language));
    if (req.prompt) parts.push_back(MultipartPart::text("prompt", *req.prompt));
    if (req.temperature) parts.push_back(MultipartPart::text("temperature", form_float(*req.temperature)));
    HttpRequest request = HttpRequest::post(url);
    api_clients::with_server_headers(request, token, false);
    request.multipart(std::move(parts));
    return request;
  };
  api_clients::RenewingSendOptions options;
  options.transport_error = [](const api_clients::HttpFailure& failure, bool) { return transport_error(failure); };
  auto sending = api_clients::send_renewing_once(api_clients::create_http_client(), (*client)->auth_context(),
                                                 std::move(build), std::move(options));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  const std::uint16_t status = answer->response.status;
  auto value = json::parse(answer->response.body);
  // A body that is not JSON is kept under "raw", so the code below handles one kind of value. With
  // a 2xx status such an answer gives an empty transcript, not an error.
  json::Value parsed = value ? std::move(*value) : json::Value{{"raw", answer->response.body}};

  if (status >= 200 && status < 300) {
    std::string text;
    if (parsed.is_object()) {
      auto it = parsed.find("text");
      if (it != parsed.end() && it->is_string()) text = it->get<std::string>();
    }
    logger()->info("Transcription through server proxy successful");
    logger()->info("Audio transcription successful");
    co_return text;
  }
  // The error mapping receives the reserialized JSON, so a plain-text body reaches it wrapped in
  // the "raw" object.
  const std::string body = json::to_text(parsed);
  logger()->error("Server proxy transcription API error: {} - {}", api_clients::status_text(status), body);
  co_return fail(api_clients::map_server_proxy_error(status, body));
}

}  // namespace

runtime::Task<Result<std::string>> transcribe_audio(framework::AppHandle app, TranscriptionRequest req) {
  auto text = co_await transcribe(std::move(app), std::move(req));
  if (!text) logger()->warn("Audio transcription failed: {}", text.error().display());
  co_return text;
}

}  // namespace vantrel::dictation
