// Media uploads: audio for transcription and video for analysis, each a multipart form built
// anew for every send (so the resend after a 401 carries a complete body).
#include <array>
#include <utility>

#include <fmt/core.h>

#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::api_clients {

namespace {

namespace json = runtime::json;

const log::Logger* logger() { return log::get("app::api_clients::server_proxy_client"); }

// Lower-casing for the extension lookup; every name in the tables is ASCII, so other code
// points are kept as they are (they can never match).
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Linear search for an exact match, so the extension must already be lower-case. The returned view
// points at a string literal of the table and stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view ext) {
  for (const auto& [k, v] : table)
    if (k == ext) return v;
  return std::nullopt;
}

// Keys are lower-case and have no dot, as file_extension_lower returns them. "mp4" and "webm" also
// stand in kVideoTypes with a video type, so the table that is searched decides the result.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAudioTypes{{
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/x-m4a"},
    {"ogg", "audio/ogg"},
    {"aac", "audio/aac"},
    {"mp4", "audio/mp4"},
    {"webm", "audio/webm"},
    {"flac", "audio/flac"},
}};

// The array size has to follow the number of rows: too small does not compile, and too large adds
// empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kVideoTypes{{
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpegps", "video/mpeg"},
    {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
}};

// The shortest decimal that reads back as the same float, without a ".0" for whole numbers
// (1 and 0.7).
std::string form_float(float f) {
  // The text is made from the float itself, because 0.7f widened to double would print as
  // 0.699999988079071. Only a ".0" ending is cut, so "1.0" becomes "1" and "0.5" stays.
  std::string text = json::float_text(f);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

// Looks only behind the last slash, so that a dot in a directory name is not taken for an
// extension. "takes/Clip.MP4" gives "mp4", while "a.b/clip", ".mp3" and "clip." give nothing.
std::optional<std::string> file_extension_lower(std::string_view filename) {
  auto slash = filename.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  // The callers put the extension into an error message; bytes that are not UTF-8 are turned away
  // here and so do not reach that text.
  if (ext.empty() || !utils::is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

// Tells a name without a usable extension from one whose extension is not in the table; both are a
// ValidationError. transcribe calls this before it builds a form, so an unsupported name fails
// without an upload.
Result<std::string> audio_mime_type_from_filename(std::string_view filename) {
  auto ext = file_extension_lower(filename);
  if (!ext) return fail(AppError::ValidationError("Audio file has no extension"));
  auto mime = lookup(kAudioTypes, *ext);
  if (!mime) return fail(AppError::ValidationError(fmt::format("Unsupported audio file extension for transcription: .{}", *ext)));
  return std::string(*mime);
}

// Takes the same steps with the video table: "clip.webm" is video/webm here but audio/webm in the
// audio lookup. analyze_video also calls it ahead of the upload.
Result<std::string> ServerProxyClient::get_video_mime_type_from_filename(std::string_view filename) {
  auto ext = file_extension_lower(filename);
  if (!ext) return fail(AppError::ValidationError("Video file has no extension"));
  auto mime = lookup(kVideoTypes, *ext);
  if (!mime) return fail(AppError::ValidationError(fmt::format("Unsupported video file extension: .{}", *ext)));
  return std::string(*mime);
}

// ---- VideoAnalysisResponse -------------------------------------------------------------------------

Result<VideoAnalysisUsage> VideoAnalysisUsage::from_json(const json::Value& v, std::string_view path) {
  // Each field is registered with the member it fills, and finish then gives either the filled
  // object or an error. The object is moved only in that last step, since the reader writes into
  // its members before.
  json::ObjectReader r(v, "VideoAnalysisUsage", path);
  VideoAnalysisUsage u;
  r.required("promptTokens", u.prompt_tokens)
      .required("completionTokens", u.completion_tokens)
      .required("totalTokens", u.total_tokens)
      .optional("cachedTokens", u.cached_tokens);
  return std::move(r).finish(std::move(u));
}

Result<VideoAnalysisResponse> VideoAnalysisResponse::from_json(const json::Value& v, std::string_view path) {
  json::ObjectReader r(v, "VideoAnalysisResponse", path);
  VideoAnalysisResponse a;
  r.required("analysis", a.analysis).required("usage", a.usage);
  return std::move(r).finish(std::move(a));
}

Result<VideoAnalysisResponse> VideoAnalysisResponse::parse(std::string_view body) {
  return json::decode_text<VideoAnalysisResponse>(body);
}

// ---- requests ----------------------------------------------------------------------------------------

runtime::Task<Result<std::string>> ServerProxyClient::transcribe(std::string_view audio, std::string filename,
                                                                 std::string model, std::int64_t duration_ms,
                                                                 std::optional<std::string> language) {
  logger()->info("Sending transcription request through server proxy with model: {}", model);
  logger()->debug("Audio file: {}, size: {} bytes", filename, audio.size());
  const std::string url = endpoint(kTranscriptionEndpoint);
  auto mime = audio_mime_type_from_filename(filename);
  if (!mime) co_return fail(std::move(mime).error());

  // The builder copies the bytes into each form it builds; the caller's bytes outlive the call.
  RequestBuilder build = [&, mime = *mime](const std::string& token) {
    // What is captured by reference lives in the frame of this coroutine, which stays suspended
    // until the send is over; audio is only a view, so its bytes remain the caller's. The token is
    // a parameter so that each form goes out with the token given for that send.
    std::vector<MultipartPart> parts;
    parts.push_back(MultipartPart::text("model", model));
    parts.push_back(MultipartPart::text("durationMs", std::to_string(duration_ms)));
    parts.push_back(MultipartPart::bytes("file", std::string(audio), filename, mime));
    // Without a language the part is left out, not sent empty.
    if (language) parts.push_back(MultipartPart::text("language", *language));
    HttpRequest request = HttpRequest::post(url);
    with_server_headers(request, token, false);
    request.multipart(std::move(parts));
    return request;
  };
  auto task = send_for_body(std::move(build), "transcription");
  auto body = co_await std::move(task);
  if (!body) co_return fail(std::move(body).error());
  auto value = json::parse(*body);
  if (!value)
    co_return fail(AppError::ServerProxyError("Failed to parse transcription response: " + value.error().message()));
  // Only text that is not JSON gives an error. Valid JSON that is no object, or that has no string
  // under "text", leaves this empty, and the call succeeds with an empty transcript.
  std::string text;
  if (value->is_object()) {
    auto it = value->find("text");
    if (it != value->end() && it->is_string()) text = it->get<std::string>();
  }
  logger()->info("Transcription through server proxy successful");
  co_return text;
}

// Takes the video by value, so the coroutine frame owns the bytes until the last send is over,
// whereas transcribe works on a view of the caller's buffer.
runtime::Task<Result<VideoAnalysisResponse>> ServerProxyClient::analyze_video(
    std::string video, std::string filename, std::string prompt, std::string model, float temperature,
    std::int64_t duration_ms, std::uint32_t framerate, std::optional<std::string> system_prompt,
    std::optional<std::string> request_id) const {
  logger()->info("Sending video analysis request through server proxy");
  logger()->debug("Video file: {}, size: {} bytes", filename, video.size());
  auto mime = get_video_mime_type_from_filename(filename);
  if (!mime) co_return fail(std::move(mime).error());
  const std::string url = endpoint(kVideoAnalysisEndpoint);

  RequestBuilder build = [&, mime = *mime](const std::string& token) {
    // This may run more than once per call, so the captured values are copied and not moved:
    // moving the video into the first form would leave nothing for the next one.
    std::vector<MultipartPart> parts;
    parts.push_back(MultipartPart::text("prompt", prompt));
    parts.push_back(MultipartPart::text("model", model));
    // Goes through form_float, so a temperature of 1 is sent as "1" and 0.7 as "0.7".
    parts.push_back(MultipartPart::text("temperature", form_float(temperature)));
    parts.push_back(MultipartPart::text("durationMs", std::to_string(duration_ms)));
    parts.push_back(MultipartPart::text("framerate", std::to_string(framerate)));
    if (system_prompt) parts.push_back(MultipartPart::text("systemPrompt", *system_prompt));
    if (request_id) parts.push_back(MultipartPart::text("requestId", *request_id));
    parts.push_back(MultipartPart::bytes("video", video, filename, mime));
    HttpRequest request = HttpRequest::post(url);
    with_server_headers(request, token, false);
    request.multipart(std::move(parts));
    return request;
  };
  auto task = send_for_body(std::move(build), "video analysis");
  auto body = co_await std::move(task);
  if (!body) co_return fail(std::move(body).error());
  // Decodes into a typed response, so a body that does not fit it becomes an error here, where
  // transcribe would return an empty text for a missing field.
  auto parsed = VideoAnalysisResponse::parse(*body);
  if (!parsed)
    co_return fail(AppError::ServerProxyError("Failed to parse video analysis response: " + parsed.error().message()));
  logger()->info("Video analysis through server proxy successful");
  co_return std::move(*parsed);
}

}  // namespace vantrel::api_clients
