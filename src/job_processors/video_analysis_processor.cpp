/*
 * Turns one video job into a result: it settles the file's size and duration, then sends the bytes
 * in one request or hands the job to a pipeline that splits, analyses and merges. The pipeline
 * runs in a race against a poll of the job's canceled state, and the loser of the race is
 * cancelled and awaited. File reads and size checks go through runtime::blocking, while coroutines
 * joined in a parallel group share one strand. Chunk tasks share the payload, the client and a
 * semaphore through shared pointers. The chunk folder belongs to a guard in the pipeline's own
 * frame, so it outlives the tasks that read from it.
 */
#include "job_processors/video_analysis_processor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_clients/client_slots.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "media/ffmpeg_utils.hpp"
#include "job_processors/job_processor_utils.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"
#include "video/chunking.hpp"
#include "video/video_settings.hpp"

namespace vantrel::job_processors {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const log::Logger* logger() { return log::get("app::jobs::processors::video_analysis_processor"); }

using ChunkOutcome = Result<ChunkAnalysis>;

// How often a running long-video job looks whether the user has canceled it.
constexpr std::chrono::milliseconds kCancelPoll{500};

// The chunk folder of one job; removed when the guard goes, however the processing ends.
class CleanupGuard {
 public:
  // Nothing is touched on disk here: the folder may not exist yet, because reset_chunk_dir makes
  // it later. The root is kept since the removal needs to know which folder the target must lie
  // in.
  CleanupGuard(fs::path folder, fs::path root) : folder_(std::move(folder)), root_(std::move(root)) {}
  ~CleanupGuard() {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and goes to
    // the removal. The error_code form keeps the destructor from throwing; a status that cannot be
    // read counts as absent. Nothing is logged when the job ended before its first split.
    if (!fs::exists(fs::symlink_status(folder_, ec))) return;
    std::string why = video::remove_chunk_folder(folder_, root_);
    if (why.empty())
      logger()->info("Cleaned up chunk directory {}", folder_.string());
    else
      logger()->warn("Failed to cleanup chunk directory \"{}\": {}", folder_.string(), why);
  }
  // A copy would remove the same folder a second time, and the first of the two to go would take
  // the chunks away from the other.
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  const fs::path& path() const { return folder_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path folder_;
  fs::path root_;
};

// Holds the whole file in memory and blocks while it reads, so both callers wrap it in
// runtime::blocking. An empty file gives an empty string and not an error.
std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read error"));
  return data;
}

std::string file_name_or(const fs::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  // The name ends up in the response's JSON, and nlohmann's dump throws by default on text that is
  // not UTF-8. A path that ends in a slash has an empty file name and takes the fallback too.
  return !name.empty() && utils::is_valid_utf8(name) ? name : std::string(fallback);
}

// The total is passed in and not added up here: for a whole video it is the figure the server
// reported, for a chunked one the sum made by merge_chunk_analyses.
Json usage_json(std::int64_t prompt, std::int64_t completion, std::int64_t total) {
  Json usage = Json::object();
  usage["promptTokens"] = prompt;
  usage["completionTokens"] = completion;
  usage["totalTokens"] = total;
  return usage;
}

// The server's cost estimate; unknown when the estimate fails or says nothing usable.
runtime::Task<std::optional<double>> estimate(const api_clients::ServerProxyClient& client, std::string model,
                                              std::int64_t input, std::int64_t output,
                                              std::optional<std::int64_t> cache_read, std::int64_t duration_ms) {
  auto answer = co_await client.estimate_cost(std::move(model), input, output, std::nullopt, cache_read, duration_ms);
  // The analysis has already succeeded when the estimate is asked for, so a failure here is logged
  // and loses the cost but not the result.
  if (!answer) {
    logger()->error("Failed to calculate cost: {}", answer.error().display());
    co_return std::nullopt;
  }
  co_return cost_from_estimate(*answer);
}

// The job's token columns hold 32-bit counts: a larger sum is stored as the largest count, never
// wrapped around to a negative one (the response's "usage" keeps the exact sums).
std::int32_t saturated(std::int64_t v) {
  // For example 3,000,000,000 becomes 2,147,483,647, where a plain cast would give -1,294,967,296.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

jobs::JobProcessResult success(const std::string& job_id, Json response, std::int64_t prompt, std::int64_t completion,
                         std::optional<double> cost) {
  jobs::JobProcessResult out;
  out.job_id = job_id;
  out.status = models::JobStatus::Completed;
  // The alternative is chosen by its position, so reordering the alternatives of JobResultData
  // changes what is built here.
  out.response = jobs::JobResultData(std::in_place_index<1>, jobs::JsonValue(std::move(response)));
  out.tokens_sent = saturated(prompt);
  out.tokens_received = saturated(completion);
  out.actual_cost = cost;
  return out;
}

// Gives a job result that says "failed", which process returns as a value and not as an error of
// its own. The text is logged first because it is moved away afterwards.
jobs::JobProcessResult logged_failure(const std::string& job_id, std::string text) {
  logger()->error("{}", text);
  return failed_result(job_id, std::move(text));
}

// What one chunk task needs; shared pieces by reference counting.
struct ChunkJob {
  video::VideoChunk chunk;
  std::shared_ptr<const jobs::VideoAnalysisPayload> payload;
  std::string job_id;
  std::shared_ptr<api_clients::ServerProxyClient> client;
  std::shared_ptr<runtime::AsyncSemaphore> permits;
};

// The job is taken by value so that the coroutine's frame owns its path, payload and client across
// the suspensions; the vector it came from may be gone by then.
runtime::Task<ChunkOutcome> analyze_chunk(ChunkJob job) {
  // The permit is taken before the file is read and held until the coroutine ends. With 3 permits
  // and 10 chunks, 7 tasks wait here without any video bytes in memory; taking it after the read
  // would load all 10 at once.
  auto permit = co_await job.permits->acquire();
  const std::size_t index = job.chunk.index;
  logger()->info("Processing chunk {} for job {}", index, job.job_id);
  auto read = [path = job.chunk.path] { return read_whole_file(path); };
  auto bytes = co_await runtime::blocking(std::move(read));
  if (!bytes) co_return fail(AppError::Processing(fmt::format("Failed to read chunk {}: {}", index, bytes.error())));

  const jobs::VideoAnalysisPayload& p = *job.payload;
  // The duration sent is the chunk's own: one from 600,000 to 900,000 ms is sent as 300,000. The
  // last argument joins job id and chunk index, such as "abc_2", so the requests of one job stay
  // distinct.
  auto request = job.client->analyze_video(std::move(*bytes), file_name_or(job.chunk.path, "chunk.mp4"), p.prompt,
                                           p.model, p.temperature, job.chunk.end_ms - job.chunk.start_ms,
                                           request_frame_rate(p.framerate), p.system_prompt,
                                           fmt::format("{}_{}", job.job_id, index));
  auto answer = co_await std::move(request);
  if (!answer)
    co_return fail(AppError::Processing(fmt::format("Chunk {} analysis failed: {}", index, answer.error().display())));
  co_return ChunkAnalysis{index, std::move(answer->analysis), answer->usage};
}

// An exception_ptr can only be examined by throwing it again, and the pointer must not be null.
// Only Asio's operation_aborted counts as a cancellation; any other system error is a real
// failure.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Runs every chunk task at once (the semaphore bounds the requests) on one strand and waits for
// all of them. The first failure cancels the others; so does a cancellation of this task, and in
// both cases the call returns only after every chunk task has ended.
runtime::Task<Result<std::vector<ChunkAnalysis>>> run_chunk_tasks(std::vector<ChunkJob> jobs) {
  // This is the strand made by analyze_chunks. The children must run on it as well, because Asio's
  // cancellation signals are not thread-safe and the group sends them while other chunk tasks may
  // be active.
  auto strand = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(strand, analyze_chunk(std::declval<ChunkJob>()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(jobs.size());
  // With asio::deferred a task is packaged but not started; the group's async_wait below launches
  // them together.
  for (ChunkJob& job : jobs) ops.push_back(asio::co_spawn(strand, analyze_chunk(std::move(job)), asio::deferred));
  // A chunk can fail in two ways, by an exception or by an error inside its outcome, so both are
  // tested. Terminal is the kind of cancellation that awaitable coroutines react to by default.
  auto stop_on_failure = [](std::exception_ptr error, const ChunkOutcome& outcome) {
    return error || !outcome ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = std::move(group).async_wait(stop_on_failure, asio::use_awaitable);
  // The order array lists the tasks as they finished, while errors and outcomes stand in launch
  // order, so index i below is the position in the job list whatever the timing was.
  auto [order, errors, outcomes] = co_await std::move(wait);
  (void)order;

  // A real failure takes precedence over cancellation, since the siblings of a failed chunk end as
  // aborted because of it. If chunks 1 and 4 both failed, the error of chunk 1 is returned, even
  // when chunk 4 failed earlier.
  std::optional<AppError> first;
  bool cancelled = false;
  std::vector<ChunkAnalysis> done;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // The exception is looked at before the outcome, because a task that threw has produced no
    // outcome of its own.
    if (errors[i]) {
      if (is_cancellation(errors[i])) {
        cancelled = true;
        continue;
      }
      logger()->error("Chunk {} task panicked: {}", i, exception_text(errors[i]));
      if (!first) first = AppError::Processing(fmt::format("Chunk {} task failed", i));
      continue;
    }
    if (!outcomes[i]) {
      logger()->error("Chunk {} failed: {}", i, outcomes[i].error().display());
      if (!first) first = outcomes[i].error();
      continue;
    }
    done.push_back(std::move(*outcomes[i]));
  }
  if (first) co_return fail(std::move(*first));
  if (cancelled) co_return fail(AppError::Processing("Chunk analysis was cancelled"));
  co_return done;
}

// Gives the chunk tasks a fresh strand over the caller's executor. Awaiting the spawned coroutine
// with use_awaitable also passes a cancellation of the caller on to it, which is how a canceled
// job reaches the chunk requests.
runtime::Task<Result<std::vector<ChunkAnalysis>>> analyze_chunks(std::vector<ChunkJob> jobs) {
  auto ex = co_await asio::this_coro::executor;
  auto run = asio::co_spawn(asio::make_strand(ex), run_chunk_tasks(std::move(jobs)), asio::use_awaitable);
  co_return co_await std::move(run);
}

// Empties the chunk folder for a new split: the old one is removed (only inside the temporary
// folder) and made again.
runtime::Task<Status> reset_chunk_dir(fs::path folder, fs::path root) {
  auto reset = [folder, root]() -> Status {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
      std::string why = video::remove_chunk_folder(folder, root);
      if (!why.empty()) return fail(AppError::Processing("Failed to clear chunk directory: " + why));
    }
    // Success is judged by ec and not by the return value, because create_directories returns
    // false without an error when the folder is already there.
    fs::create_directories(folder, ec);
    if (ec) return fail(AppError::Processing("Failed to create chunk directory: " + ec.message()));
    return {};
  };
  co_return co_await runtime::blocking(std::move(reset));
}

runtime::Task<Result<std::vector<video::VideoChunk>>> split_within_limit(const jobs::VideoAnalysisPayload& payload,
                                                                        const CleanupGuard& folder,
                                                                        std::uint64_t size, std::int64_t duration_ms,
                                                                        const video::UploadLimits& limits) {
  // Splits, measures the largest chunk and repeats with a shorter length until it fits, the
  // attempts are used up or the length cannot shrink. The first length aims at limits.target, but
  // chunks are accepted up to limits.limit, so overshooting the target alone forces no new split.
  const video::ChunkBounds bounds = video::chunk_bounds();
  std::uint32_t length = video::chunk_length_secs(size, duration_ms, limits.target, bounds);
  const std::uint32_t attempts = video::env_u32("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS", 3);
  if (attempts == 0)
    co_return fail(AppError::Processing("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS must be at least 1"));
  const std::optional<float> fps = reencode_frame_rate(payload.framerate);

  for (std::uint32_t attempt = 1;; ++attempt) {
    // Each attempt starts in an empty folder, since a shorter length cuts the video differently
    // and files of the previous attempt would otherwise stay among the new ones.
    auto reset = co_await reset_chunk_dir(folder.path(), folder.root());
    if (!reset) co_return fail(std::move(reset).error());
    auto split = co_await video::split_video_into_chunks(payload.video_path, folder.path(), length, fps);
    if (!split) co_return fail(AppError::Processing("Failed to split video: " + split.error().display()));

    // The chunk list is copied into the closure because the original is still needed as the return
    // value. The largest size is enough: one chunk above the limit spoils the attempt.
    auto sizes = [chunks = *split]() -> std::expected<std::uint64_t, std::string> {
      std::uint64_t largest = 0;
      for (const auto& chunk : chunks) {
        std::error_code ec;
        const auto bytes = fs::file_size(chunk.path, ec);
        if (ec) return std::unexpected(fmt::format("Failed to read chunk metadata \"{}\": {}", chunk.path.string(), ec.message()));
        largest = std::max<std::uint64_t>(largest, bytes);
      }
      return largest;
    };
    auto largest = co_await runtime::blocking(std::move(sizes));
    if (!largest) co_return fail(AppError::Processing(largest.error()));
    if (*largest <= limits.limit) co_return std::move(*split);
    if (attempt >= attempts)
      co_return fail(AppError::Processing(fmt::format(
          "Chunk size {} bytes exceeds upload limit {} bytes after {} attempts. Consider lowering recording quality or "
          "enabling an unproxied upload endpoint.",
          *largest, limits.limit, attempts)));

    // Takes size as proportional to length and cuts a further tenth as margin. With a target of 20
    // MB, a largest chunk of 40 MB and a length of 600 s, this gives 0.5 * 0.9 * 600 = 270 s.
    const double scaled = std::floor(static_cast<double>(limits.target) / static_cast<double>(*largest) * 0.9 *
                                     static_cast<double>(length));
    // Converting a double outside the integer's range is undefined, so both ends are settled
    // before the cast. The negated comparison also sends NaN to 0.
    const std::uint64_t candidate = !(scaled > 0.0) ? 0
                                    : scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                                        ? std::numeric_limits<std::uint32_t>::max()
                                        : static_cast<std::uint64_t>(scaled);
    // Forces a step of at least one second, unless that would go below bounds.min. From 600 s a
    // candidate of 270 is taken if the bounds allow it, while one of 650 is held to 599.
    const std::uint32_t shorter = std::max(length > 0 ? length - 1 : 0u, bounds.min);
    const std::uint32_t next = std::min(video::bound_length(candidate, bounds), shorter);
    // The same length would produce the same chunks again, so the loop gives up. This happens once
    // the length has come down to bounds.min.
    if (next == length)
      co_return fail(AppError::Processing(
          "Unable to reduce chunk size below upload limit with current settings. Consider lowering recording quality "
          "or enabling an unproxied upload endpoint."));
    length = next;
  }
}

// The long road: split, analyse the chunks, join, estimate the cost.
runtime::Task<Result<jobs::JobProcessResult>> long_path(std::string job_id, std::shared_ptr<const jobs::VideoAnalysisPayload> payload,
                                                  std::shared_ptr<api_clients::ServerProxyClient> client,
                                                  std::uint64_t size, std::int64_t duration_ms,
                                                  video::UploadLimits limits) {
  // Checked before anything else so that a missing FFmpeg is reported as such and not as a failed
  // split.
  auto tools = co_await media::verify_sidecars_available();
  if (!tools) co_return fail(AppError::Processing("FFmpeg/ffprobe not available: " + tools.error().display()));
  auto temp = co_await utils::get_app_temp_dir();
  if (!temp) co_return fail(std::move(temp).error());
  // Declared before the split so that each later return, and the destruction of a cancelled
  // coroutine, removes the folder. Chunk tasks cannot lose their files to it, because
  // analyze_chunks returns after they have ended.
  CleanupGuard folder(fs::path(*temp) / chunk_folder_name(job_id), fs::path(*temp));

  auto chunks = co_await split_within_limit(*payload, folder, size, duration_ms, limits);
  if (!chunks) co_return fail(std::move(chunks).error());
  if (chunks->empty()) co_return fail(AppError::Processing("Video split produced no chunks"));
  logger()->info("Split video into {} chunks for job {}", chunks->size(), job_id);

  // The semaphore is made for this job, so the bound applies to each job separately and not across
  // jobs that run side by side.
  auto permits = std::make_shared<runtime::AsyncSemaphore>(chunk_concurrency(payload->framerate));
  Json metas = Json::array();
  std::vector<ChunkJob> jobs;
  for (const video::VideoChunk& chunk : *chunks) {
    Json meta = Json::object();
    meta["index"] = chunk.index;
    meta["startMs"] = chunk.start_ms;
    meta["endMs"] = chunk.end_ms;
    meta["filename"] = file_name_or(chunk.path, "chunk.mp4");
    metas.push_back(std::move(meta));
    jobs.push_back(ChunkJob{chunk, payload, job_id, client, permits});
  }
  // One failed chunk fails the whole job, so the merge below sees either the complete set or
  // nothing; no partial analysis is passed on.
  auto analyses = co_await analyze_chunks(std::move(jobs));
  if (!analyses) co_return fail(std::move(analyses).error());
  auto joined = merge_chunk_analyses(std::move(*analyses));
  if (!joined) co_return fail(std::move(joined).error());
  MergedAnalysis merged = std::move(*joined);

  // The sum starts at 0 and chunks without a cached count add nothing, so 0 may mean "not
  // reported". It is therefore given to the estimate as absent.
  std::optional<std::int64_t> cached;
  if (merged.cached_tokens > 0) cached = merged.cached_tokens;
  auto cost = co_await estimate(*client, payload->model, merged.prompt_tokens, merged.completion_tokens, cached,
                                duration_ms);
  Json response = Json::object();
  response["analysis"] = std::move(merged.analysis);
  response["usage"] = usage_json(merged.prompt_tokens, merged.completion_tokens, merged.total_tokens);
  response["chunks"] = std::move(metas);
  logger()->info("Long video analysis completed successfully for job {}", job_id);
  co_return success(job_id, std::move(response), merged.prompt_tokens, merged.completion_tokens, cost);
}

// Ends only when the job is seen as canceled; otherwise the group stops it once the work is done.
// A look that fails is ignored and repeated after the next pause, so a database error does not
// abort the analysis.
runtime::Task<void> until_canceled(std::shared_ptr<jobs::BackgroundJobRepository> repository, std::string job_id) {
  for (;;) {
    co_await runtime::sleep_for(kCancelPoll);
    auto canceled = co_await check_job_canceled(*repository, job_id);
    if (canceled && *canceled) co_return;
  }
}

runtime::Task<std::optional<Result<jobs::JobProcessResult>>> race_cancel_on_strand(
    runtime::Task<Result<jobs::JobProcessResult>> work, std::shared_ptr<jobs::BackgroundJobRepository> repository,
    std::string job_id) {
  auto strand = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, std::move(work), asio::deferred),
      asio::co_spawn(strand, until_canceled(std::move(repository), std::move(job_id)), asio::deferred));
  // wait_for_one cancels the other task as soon as one ends, but the wait completes only when both
  // have ended. The work's frame, with its chunk folder guard, is therefore finished before this
  // returns.
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, work_error, result, watch_error] = co_await std::move(wait);
  // The first to finish decides: 0 is the work, 1 the watcher. If the watcher came first, whatever
  // the work still produced is dropped.
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return std::move(result);
  }
  if (watch_error) std::rethrow_exception(watch_error);
  co_return std::nullopt;
}

// Runs the work until it ends or the user cancels the job (none then: the work was cancelled and
// has ended, its chunk requests and FFmpeg children with it).
runtime::Task<std::optional<Result<jobs::JobProcessResult>>> unless_canceled(
    runtime::Task<Result<jobs::JobProcessResult>> work, std::shared_ptr<jobs::BackgroundJobRepository> repository,
    std::string job_id) {
  auto ex = co_await asio::this_coro::executor;
  auto race = asio::co_spawn(asio::make_strand(ex),
                             race_cancel_on_strand(std::move(work), std::move(repository), std::move(job_id)),
                             asio::use_awaitable);
  co_return co_await std::move(race);
}

}  // namespace

// For example 0.5 gives 1, 2.5 gives 3 and 29.97 gives 20. NaN fails the comparison and gives 1,
// and the upper bound is applied before the cast, so the conversion stays in range.
std::uint32_t request_frame_rate(float framerate) {
  const double rate = framerate >= 1.0f ? static_cast<double>(framerate) : 1.0;
  return static_cast<std::uint32_t>(std::min(std::round(rate), 20.0));
}

// For 0.5 the split gets 0.5 while request_frame_rate still sends 1. Rates of 1 and above, 0,
// negative values and NaN all give none.
std::optional<float> reencode_frame_rate(float framerate) {
  if (framerate > 0.0f && framerate < 1.0f) return framerate;
  return std::nullopt;
}

std::size_t chunk_concurrency(float framerate) {
  const std::uint64_t fallback = framerate < 15.0f ? 3 : 2;
  const std::uint64_t wanted = video::env_u64("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", fallback);
  // A semaphore without permits would leave each chunk task waiting for ever, so 0 falls back to
  // the default.
  if (wanted == 0) return static_cast<std::size_t>(fallback);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kMaxChunkConcurrency));
}

// The name depends on the job id alone, so a repeated run meets the folder an earlier one left
// behind; reset_chunk_dir clears it before the split.
std::string chunk_folder_name(std::string_view job_id) { return "video_chunks_" + video::safe_name_component(job_id); }

Result<MergedAnalysis> merge_chunk_analyses(std::vector<ChunkAnalysis> chunks) {
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const ChunkAnalysis& a, const ChunkAnalysis& b) { return a.index < b.index; });
  MergedAnalysis out;
  bool overflow = false;
  // The builtin stores the wrapped sum and reports the overflow. It stands left of the || so that
  // the addition is still carried out once the flag is set, and the flag never goes back to false.
  auto add = [&](std::int64_t& sum, std::int64_t more) { overflow = __builtin_add_overflow(sum, more, &sum) || overflow; };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out.analysis += "\n\n";
    out.analysis += chunks[i].analysis;
    add(out.prompt_tokens, chunks[i].usage.prompt_tokens);
    add(out.completion_tokens, chunks[i].usage.completion_tokens);
    if (chunks[i].usage.cached_tokens) add(out.cached_tokens, *chunks[i].usage.cached_tokens);
  }
  // Computed from the two sums; the totals reported per chunk are not used, and cached tokens are
  // not added. It goes through add because it can overflow even when both parts fit.
  out.total_tokens = out.prompt_tokens;
  add(out.total_tokens, out.completion_tokens);
  if (overflow) return fail(AppError::InvalidResponse("Token counts of the video analysis overflow"));
  return out;
}

// The text "0.0125" gives 0.0125, while the JSON number 0.0125, an empty text and "0.01 USD" give
// none: the parse must reach the end of the text. from_chars also accepts "inf" and "nan", hence
// the isfinite test.
std::optional<double> cost_from_estimate(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("estimatedCost");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool VideoAnalysisProcessor::can_handle(const jobs::Job& job) const { return job.task_type == models::TaskType::VideoAnalysis; }

runtime::Task<Result<jobs::JobProcessResult>> VideoAnalysisProcessor::process(jobs::Job job, framework::AppHandle app) {
  logger()->info("Processing video analysis job: {}", job.id);
  auto setup = co_await setup_job_processing(job.id, app);
  if (!setup) co_return fail(std::move(setup).error());
  if (setup->canceled) co_return co_await canceled_result(*setup->repository, job.id);
  const auto* payload_ptr = std::get_if<jobs::VideoAnalysisPayload>(&job.payload);
  if (!payload_ptr) co_return fail(AppError::InternalError("Invalid payload type for video analysis job"));
  // Chunk tasks share this one copy; being const, it can be read by them at the same time without
  // a lock.
  auto payload = std::make_shared<const jobs::VideoAnalysisPayload>(*payload_ptr);
  logger()->debug("Video analysis payload: {}", payload->debug_string());

  auto slot = app.try_state<api_clients::ServerProxyClientSlot>();
  auto client = co_await api_clients::get_server_proxy_client(slot.get());
  if (!client)
    co_return fail(AppError::InternalError("Failed to get server proxy client: " + client.error().display()));

  auto stat = [path = payload->video_path]() -> std::expected<std::uint64_t, std::string> {
    std::error_code ec;
    const auto bytes = fs::file_size(fs::path(path), ec);
    if (ec) return std::unexpected(ec.message());
    return static_cast<std::uint64_t>(bytes);
  };
  auto size = co_await runtime::blocking(std::move(stat));
  if (!size)
    co_return logged_failure(job.id,
                             fmt::format("Failed to read video metadata '{}': {}", payload->video_path, size.error()));

  // A duration from the payload is used when it is positive; otherwise the file is probed. After
  // this block the value is above 0, which the cast to unsigned in the threshold test relies on.
  std::int64_t duration_ms = payload->duration_ms;
  if (duration_ms <= 0) {
    auto probed = co_await media::probe_duration_ms(video::ffmpeg_file_arg(payload->video_path));
    if (!probed)
      co_return logged_failure(job.id, fmt::format("Failed to determine video duration: {}. Please ensure FFmpeg is "
                                                   "available and the video file is valid.",
                                                   probed.error().display()));
    if (*probed <= 0)
      co_return logged_failure(job.id, "Video duration could not be determined (probed duration is 0). Please ensure "
                                       "the video file is valid.");
    duration_ms = *probed;
  }

  const std::uint64_t threshold_secs = media::resolve_long_threshold_secs();
  // Held at the maximum because a wrapped product could be a tiny threshold that sends short
  // videos down the long road.
  const std::uint64_t threshold_ms =
      threshold_secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : threshold_secs * 1000;
  const video::UploadLimits limits = video::upload_limits();
  // Both comparisons are strict: with a threshold of 600 s, a video of 600,000 ms still goes whole
  // and one of 600,001 ms is chunked. Either condition is enough.
  const bool long_video = *size > limits.limit || static_cast<std::uint64_t>(duration_ms) > threshold_ms;

  if (!long_video) {
    auto read = [path = payload->video_path] { return read_whole_file(path); };
    auto bytes = co_await runtime::blocking(std::move(read));
    if (!bytes)
      co_return logged_failure(job.id, fmt::format("Failed to read video file '{}': {}", payload->video_path, bytes.error()));
    logger()->info("Read video file: {} bytes", bytes->size());
    // Reading a large file can take a while, and this branch has no watcher, so the job is looked
    // at once more before the bytes are sent. A failed look does not stop it.
    auto canceled = co_await check_job_canceled(*setup->repository, job.id);
    if (canceled && *canceled) co_return failed_result(job.id, "Job was cancelled");

    auto request = (*client)->analyze_video(std::move(*bytes), file_name_or(payload->video_path, "video.mp4"),
                                            payload->prompt, payload->model, payload->temperature, duration_ms,
                                            request_frame_rate(payload->framerate), payload->system_prompt, job.id);
    auto answer = co_await std::move(request);
    if (!answer) co_return logged_failure(job.id, "Video analysis failed: " + answer.error().display());
    logger()->info("Video analysis completed successfully");
    const auto& usage = answer->usage;
    std::optional<std::int64_t> cached;
    if (usage.cached_tokens) cached = *usage.cached_tokens;
    auto cost = co_await estimate(**client, payload->model, usage.prompt_tokens, usage.completion_tokens, cached,
                                  duration_ms);
    Json response = Json::object();
    response["analysis"] = answer->analysis;
    response["usage"] = usage_json(usage.prompt_tokens, usage.completion_tokens, usage.total_tokens);
    co_return success(job.id, std::move(response), usage.prompt_tokens, usage.completion_tokens, cost);
  }

  logger()->info("Processing long video ({}ms) with chunking for job {}", duration_ms, job.id);
  // This only creates the coroutine; it starts when the race spawns it. Its arguments are taken by
  // value, so it does not depend on this frame.
  auto work = long_path(job.id, payload, *client, *size, duration_ms, limits);
  auto outcome = co_await unless_canceled(std::move(work), setup->repository, job.id);
  // None means that the watcher won. The work has ended by now, so the canceled result is not made
  // while chunk requests are still running.
  if (!outcome) {
    logger()->info("Video analysis job {} was canceled while it ran", job.id);
    co_return co_await canceled_result(*setup->repository, job.id);
  }
  co_return std::move(*outcome);
}

std::shared_ptr<jobs::JobProcessor> make_video_analysis_processor() { return std::make_shared<VideoAnalysisProcessor>(); }

}  // namespace vantrel::job_processors
