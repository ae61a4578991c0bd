/*
 * Runs one analysis request from the raw arguments to the JSON result. The command wrapper packs
 * its arguments into a VideoAnalysisCall and passes it to the entry, which takes the file size,
 * settles the system prompt and picks a road. Both roads end in the same single upload, called
 * once with the whole file or once per chunk with a changed copy of the call. Failures travel up
 * as AppError values and become text only in the wrapper.
 */
#include "video/analysis_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_config/system_prompt_cache.hpp"
#include "api_clients/http_client.hpp"
#include "api_clients/renewing_send.hpp"
#include "api_clients/server_error.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "app_state/app_state.hpp"
#include "auth/pkce.hpp"
#include "auth/server_url.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "media/ffmpeg_utils.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"
#include "video/chunking.hpp"
#include "video/video_settings.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::video {

namespace fs = std::filesystem;
using Json = runtime::json::Value;

namespace {

const log::Logger* logger() { return log::get("app::commands::vantrel_video_analysis_commands"); }

constexpr std::string_view kNotAuthenticated = "Not authenticated. Please log in and try again.";

// The app state's URL comes first, then the environment, then the built-in one. Trailing slashes
// are cut because analyze_path() brings its own leading slash and the two are simply joined.
std::string server_base(const app_state::AppState* state) {
  std::optional<std::string> url;
  if (state) url = state->get_server_url();
  if (!url) {
    if (auto env = env_string("VANTREL_SERVER_URL"))
      url = auth::accepted_server_url(std::move(*env), "VANTREL_SERVER_URL");
    else if (auto api = env_string("SERVER_API_URL"))
      url = auth::accepted_server_url(std::move(*api), "SERVER_API_URL");
  }
  if (!url) url = std::string(build_config::kBuiltinServerUrl);
  return std::string(api_clients::trim_trailing_slashes(*url));
}

std::string analyze_path() {
  std::string path = env_string("VANTREL_SERVER_VIDEO_ANALYZE_PATH").value_or(std::string(kDefaultAnalyzePath));
  // A setting of "v1/analyze" becomes "/v1/analyze"; without the slash it would run into the host
  // name.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

auth::RefreshContext refresh_context(const VideoAnalysisCall& call) {
  auth::RefreshContext ctx;
  ctx.tokens = call.tokens;
  if (call.state) {
    ctx.http = call.state->client();
    // The lambda holds its own shared pointer, so the state stays alive as long as the context
    // does, whatever happens to the call.
    auto state = call.state;
    ctx.server_url = [state] { return state->get_server_url(); };
  } else {
    ctx.server_url = [] { return std::optional<std::string>(); };
  }
  return ctx;
}

std::string upload_mime(const fs::path& path) {
  auto mime = api_clients::ServerProxyClient::get_video_mime_type_from_filename(path.filename().string());
  return mime ? *mime : std::string("application/octet-stream");
}

// A path that ends in a slash has an empty file name. The substitute changes only the name sent
// with the part, not the file that is read.
std::string upload_name(const fs::path& path) {
  std::string name = path.filename().string();
  return !name.empty() && utils::is_valid_utf8(name) ? name : std::string("recording.webm");
}

// Opens the file the way the upload will read it, so a missing or unreadable file is reported as
// such before anything is sent.
std::string open_error(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The system's text for errno is the failure; the empty string returned at the end means the
  // file could be opened.
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  ::close(fd);
  return {};
}

// end - start, held at the limits of the type where the subtraction would overflow: 5000 and 2000
// give 3000, while the largest value and -1 give the largest value again.
std::int64_t saturating_difference(std::int64_t end, std::int64_t start) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(end, start, &out))
    return end > start ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The caller's prompt wins unless it is blank after trimming; then the cache service is asked. A
// missing service, a failed lookup and a blank record all give none instead of an error, so the
// analysis goes on without a system prompt. The call is taken by reference and must outlive the
// task, which holds because the entry awaits it at once.
runtime::Task<std::optional<std::string>> resolve_video_analysis_system_prompt(const VideoAnalysisCall& call) {
  if (call.system_prompt) {
    std::string_view trimmed = utils::trim_unicode_whitespace(*call.system_prompt);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  auto service = call.app.try_state<ai_config::SystemPromptCacheService>();
  if (!service) co_return std::nullopt;
  auto record = co_await service->get_fresh_system_prompt("video_analysis");
  if (!record || !*record) co_return std::nullopt;
  std::string_view trimmed = utils::trim_unicode_whitespace((*record)->system_prompt);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

// Removes the call's chunk folder when the call ends, however it ends (a cancelled call too).
class ChunkFolder {
 public:
  ChunkFolder(fs::path folder, fs::path root) : folder_(std::move(folder)), root_(std::move(root)) {}
  ~ChunkFolder() { remove(); }
  ChunkFolder(const ChunkFolder&) = delete;
  ChunkFolder& operator=(const ChunkFolder&) = delete;
  const fs::path& path() const { return folder_; }
  // Hands the removal to the caller: the folder and the root it must lie in.
  std::pair<fs::path, fs::path> release() {
    std::pair<fs::path, fs::path> out(std::move(folder_), root_);
    // A moved-from path has an unspecified value, so it is cleared by hand: the empty path is what
    // tells remove(), and with it the destructor, that nothing is left to do.
    folder_.clear();
    return out;
  }
  // A failed removal is only logged, since the destructor runs it too and has no way to return an
  // error.
  void remove() {
    if (folder_.empty()) return;
    std::string why = remove_chunk_folder(folder_, root_);
    if (!why.empty()) logger()->warn("Failed to remove chunk directory {}: {}", folder_.string(), why);
    folder_.clear();
  }

 private:
  fs::path folder_;
  fs::path root_;
};

}  // namespace

runtime::Task<Result<Json>> vantrel_analyze_video_single(VideoAnalysisCall call) {
  if (utils::trim_unicode_whitespace(call.prompt).empty())
    co_return fail(AppError::InvalidArgument("prompt is required"));
  // Chunks pass this test because the split gives each of them a length of at least 1 ms.
  if (call.duration_ms < 1) co_return fail(AppError::InvalidArgument("duration_ms must be > 0"));

  const std::string base = server_base(call.state.get());
  const std::string url = base + analyze_path();
  // A model in the call counts before VANTREL_MODEL, and the built-in default comes last.
  const std::string model = call.model ? *call.model : env_string("VANTREL_MODEL").value_or(std::string(kDefaultVideoModel));
  const float temperature = call.temperature.value_or(kDefaultVideoTemperature);
  logger()->info("Vantrel video analysis request -> {}", url);
  logger()->debug("video_path='{}' duration_ms={} framerate={}", call.video_path, call.duration_ms, call.framerate);

  std::shared_ptr<api_clients::HttpClient> client;
  try {
    // The upload uses a client of its own; the app state's client goes only into the refresh
    // context. An exception from the setup is turned into an error value here, like the other
    // failures.
    client = api_clients::create_http_client();
  } catch (const std::exception&) {
    co_return fail(AppError::HttpError("Failed to create HTTP client"));
  }

  const fs::path file(call.video_path);
  api_clients::RenewingSendOptions options;
  options.signed_out = kNotAuthenticated;
  options.signed_out_after_renewal = kNotAuthenticated;
  // The file is opened before every send, so a file gone since is reported as such.
  options.before_send = [&call]() -> runtime::Task<Status> {
    if (!utils::is_valid_utf8(call.video_path)) co_return fail(AppError::InvalidArgument("Invalid video path"));
    // The path is copied into the lambda, so the blocking work does not depend on this coroutine's
    // frame.
    auto check_open = [path = call.video_path] { return open_error(path); };
    const std::string not_open = co_await runtime::blocking(std::move(check_open));
    if (!not_open.empty())
      co_return fail(AppError::Processing(fmt::format("Failed to open video file '{}': {}", call.video_path, not_open)));
    co_return Status{};
  };
  // Builds a complete request for the token it is given. The parts are moved into the request, so
  // a second send with a renewed token needs a fresh set. The locals are captured by reference,
  // which holds because the send is awaited before this function returns.
  api_clients::RequestBuilder build = [&](const std::string& token) {
    std::vector<api_clients::MultipartPart> parts;
    parts.push_back(api_clients::MultipartPart::text("prompt", call.prompt));
    parts.push_back(api_clients::MultipartPart::text("model", model));
    // The shortest text is sent: the default 0.4f goes out as "0.4", not as the longer digits it
    // would show as a double.
    parts.push_back(api_clients::MultipartPart::text("temperature", float_text(temperature)));
    parts.push_back(api_clients::MultipartPart::text("durationMs", std::to_string(call.duration_ms)));
    parts.push_back(api_clients::MultipartPart::text("framerate", std::to_string(call.framerate)));
    parts.push_back(api_clients::MultipartPart::from_file("video", file, upload_mime(file), upload_name(file)));
    if (call.system_prompt) parts.push_back(api_clients::MultipartPart::text("systemPrompt", *call.system_prompt));
    api_clients::HttpRequest request = api_clients::HttpRequest::post(url);
    api_clients::with_server_headers(request, token, false);
    request.multipart(std::move(parts));
    return request;
  };
  auto sending = api_clients::send_renewing_once(client, refresh_context(call), std::move(build), std::move(options));
  auto answer = co_await std::move(sending);
  if (!answer) co_return fail(std::move(answer).error());
  const api_clients::HttpResponse& reply = answer->response;

  if (reply.ok()) {
    auto value = runtime::json::parse(reply.body);
    // A success status with a body that is not JSON still fails the call, and the message carries
    // the body.
    if (!value)
      co_return fail(AppError::ServerProxyError(
          fmt::format("Failed to parse JSON response: {} (body: {})", value.error().message(), reply.body)));
    co_return std::move(*value);
  }
  co_return fail(api_clients::map_server_proxy_error(reply.status, reply.body));
}

runtime::Task<Result<Json>> vantrel_analyze_video_entry(VideoAnalysisCall call) {
  auto stat = [path = call.video_path]() -> std::expected<std::uint64_t, std::string> {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(path), ec);
    // The error_code overload is used so that a missing file comes back as a value with the
    // system's text instead of an exception.
    if (ec) return std::unexpected(ec.message());
    return static_cast<std::uint64_t>(size);
  };
  auto size = co_await runtime::blocking(std::move(stat));
  if (!size)
    co_return fail(AppError::Processing(fmt::format("Failed to stat video '{}': {}", call.video_path, size.error())));

  const UploadLimits limits = upload_limits();
  const bool forced = force_chunking();
  // Settled once before the roads part: the single upload sends the prompt as given, and the
  // copies made for the chunks all carry the same one without another lookup.
  call.system_prompt = co_await resolve_video_analysis_system_prompt(call);

  // A file of exactly the limit still goes whole; one byte more sends it down the chunked road.
  if (!forced && *size <= limits.limit) co_return co_await vantrel_analyze_video_single(std::move(call));

  // Checked only here, since the single upload does not run FFmpeg.
  auto tools = co_await media::verify_sidecars_available();
  if (!tools) co_return fail(std::move(tools).error());

  const std::uint32_t length = chunk_length_secs(*size, call.duration_ms, limits.target, chunk_bounds());

  auto temp = co_await utils::get_app_temp_dir();
  if (!temp) co_return fail(std::move(temp).error());
  // The split also lists matching files already in its folder, so calls sharing one could pick up
  // each other's chunks; the id in the name keeps them apart.
  auto id = auth::generate_polling_id();
  if (!id) co_return fail(std::move(id).error());
  // Must exist before the split starts: a split that fails or is cancelled leaves its files
  // behind, and this object's destructor then removes them.
  ChunkFolder folder(fs::path(*temp) / ("vantrel_video_chunks_" + *id), fs::path(*temp));

  auto chunks = co_await split_video_into_chunks(call.video_path, folder.path(), length, std::nullopt);
  if (!chunks) co_return fail(std::move(chunks).error());
  if (chunks->empty()) co_return fail(AppError::Processing("FFmpeg produced no chunks"));

  std::string joined;
  Json chunk_list = Json::array();
  for (const VideoChunk& chunk : *chunks) {
    // A copy for each chunk, so the chunk note is added to the original prompt and the notes do
    // not pile up. With two chunks of 10 seconds, the second gets index=1, start_ms=10000,
    // end_ms=20000 and a duration of 10000.
    VideoAnalysisCall one = call;
    one.video_path = chunk.path.string();
    one.prompt = fmt::format("{}\n\n[Chunk info: index={}, start_ms={}, end_ms={}]", call.prompt, chunk.index,
                             chunk.start_ms, chunk.end_ms);
    one.duration_ms = saturating_difference(chunk.end_ms, chunk.start_ms);
    auto answer = co_await vantrel_analyze_video_single(std::move(one));
    // The first failed chunk ends the whole call, and the answers gathered so far are dropped.
    if (!answer) co_return fail(std::move(answer).error());

    // An answer without a text under "analysis" does not fail the call; this text takes its place
    // in the joined result.
    std::string text = "No analysis generated";
    if (answer->is_object()) {
      auto it = answer->find("analysis");
      if (it != answer->end() && it->is_string()) text = it->get<std::string>();
    }
    // Indexes start at 0, so the blank line stands between the texts and not before the first.
    if (chunk.index > 0) joined += "\n\n";
    joined += text;

    std::string name = chunk.path.filename().string();
    if (name.empty() || !utils::is_valid_utf8(name)) name = "chunk";
    Json entry = Json::object();
    entry["index"] = chunk.index;
    entry["startMs"] = chunk.start_ms;
    entry["endMs"] = chunk.end_ms;
    entry["filename"] = name;
    chunk_list.push_back(std::move(entry));
  }

  // After release() the destructor has nothing to remove, and the deletion goes through
  // runtime::blocking instead of running inside this coroutine. A failure is logged and the
  // finished analysis is still returned.
  auto remove = [where = folder.release()] {
    std::string why = remove_chunk_folder(where.first, where.second);
    if (!why.empty()) logger()->warn("Failed to remove chunk directory {}: {}", where.first.string(), why);
  };
  co_await runtime::blocking(std::move(remove));

  Json out = Json::object();
  out["analysis"] = std::move(joined);
  out["chunks"] = std::move(chunk_list);
  co_return out;
}

runtime::Task<std::expected<Json, std::string>> vantrel_analyze_video_command(
    framework::AppHandle app, std::shared_ptr<app_state::AppState> state, std::shared_ptr<auth::TokenManager> tokens,
    std::string video_path, std::string prompt, std::int64_t duration_ms, std::uint32_t framerate,
    std::optional<std::string> model, std::optional<float> temperature, std::optional<std::string> system_prompt) {
  VideoAnalysisCall call;
  call.app = std::move(app);
  call.state = std::move(state);
  call.tokens = std::move(tokens);
  call.video_path = std::move(video_path);
  call.prompt = std::move(prompt);
  call.duration_ms = duration_ms;
  call.framerate = framerate;
  call.model = std::move(model);
  call.temperature = temperature;
  call.system_prompt = std::move(system_prompt);
  // Copied before the call is moved away, because the warning below still needs it.
  const std::string path = call.video_path;
  auto result = co_await vantrel_analyze_video_entry(std::move(call));
  if (!result) {
    logger()->warn("Video analysis of {} failed: {}", path, result.error().display());
    co_return std::unexpected(result.error().display());
  }
  co_return std::move(*result);
}

}  // namespace vantrel::video
