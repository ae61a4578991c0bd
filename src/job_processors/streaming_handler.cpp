/*
 * Pulls items from a chat stream one by one and mirrors them into one job's database record. The
 * client entry point opens the stream, wraps the same request in a closure that can open it again,
 * and passes both to the event loop, which keeps text, usage and request id in local variables.
 * Content is written at intervals, while usage, request id and error details are written as they
 * arrive. The stream's end and the completion event both leave through one final write;
 * cancellation and errors leave through the error branches. A failed database write is only logged
 * and never changes the outcome.
 */
#include "job_processors/streaming_handler.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "jobs/background_job_repository.hpp"
#include "job_processors/job_processor_utils.hpp"
#include "models/stream_event.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::job_processors {

namespace {

const log::Logger* logger() { return log::get("app::jobs::streaming_handler"); }

// A stream that yields nothing but unreadable events is given up after this many.
constexpr std::size_t kMaxSkippedEvents = 1000;

// Clamps instead of wrapping, so an oversized count cannot turn negative: 3,000,000,000 becomes
// 2,147,483,647.
std::int32_t narrow(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The total is taken as reported, not summed from input and output. A missing cache count becomes
// 0, so later readers cannot tell "not reported" from "none".
models::OpenRouterUsage usage_from_update(const models::UsageUpdate& u) {
  models::OpenRouterUsage out;
  out.cost = u.estimated_cost;
  out.prompt_tokens = narrow(u.tokens_input);
  out.completion_tokens = narrow(u.tokens_output);
  out.total_tokens = narrow(u.tokens_total);
  out.cache_write_tokens = narrow(u.cache_write_tokens.value_or(0));
  out.cache_read_tokens = narrow(u.cache_read_tokens.value_or(0));
  return out;
}

models::OpenRouterUsage usage_from_completed(const models::StreamEvent::StreamCompleted& c) {
  models::OpenRouterUsage out;
  out.cost = c.final_cost;
  out.prompt_tokens = narrow(c.tokens_input);
  out.completion_tokens = narrow(c.tokens_output);
  std::int64_t total = 0;
  // The sum is made in 64 bits before narrowing: 2,000,000,000 + 1,000,000,000 fits there and is
  // then clamped to 2,147,483,647. Should even 64 bits overflow, both operands must have the same
  // sign, so the sign of the input count alone picks the limit.
  out.total_tokens = __builtin_add_overflow(c.tokens_input, c.tokens_output, &total)
                         ? (c.tokens_input < 0 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max())
                         : narrow(total);
  out.cache_write_tokens = narrow(c.cache_write_tokens);
  out.cache_read_tokens = narrow(c.cache_read_tokens);
  return out;
}

// Joins the text of all choices in order. A chunk without content gives an empty string, so
// appending the result is harmless.
std::string chunk_text(const models::OpenRouterStreamChunk& chunk) {
  std::string out;
  for (const auto& choice : chunk.choices)
    if (choice.delta.content && !choice.delta.content->empty()) out += *choice.delta.content;
  return out;
}

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// The end of a stream (its end, or the server's completion event): the final write with 100 %.
runtime::Task<StreamResult> finish_stream(const jobs::BackgroundJobRepository& repo, const std::string& job_id,
                                          const std::string& session_id, const std::string& accumulated,
                                          const std::optional<models::OpenRouterUsage>& usage,
                                          const std::optional<std::string>& request_id) {
  logger()->info("Performing final database update for job {} with 100% progress", job_id);
  // The write comes before the result is returned, but its failure does not fail the job: the
  // caller still gets the whole text.
  auto final_write = co_await repo.update_job_stream_state(job_id, session_id, accumulated, 100.0f, usage);
  if (!final_write) logger()->error("Failed to perform final update of job stream state: {}", final_write.error().display());
  if (!usage) {
    logger()->debug(
        "Stream processing completed for job {} - no usage data received during stream, server will provide usage "
        "data through other channels",
        job_id);
  } else if (!usage->cost) {
    logger()->debug(
        "Stream processing completed for job {} with usage data but no cost field (tokens: input={}, output={}, "
        "total={})",
        job_id, usage->prompt_tokens, usage->completion_tokens, usage->total_tokens);
  } else {
    // The cost may be dereferenced here only because the branches above have ruled out missing
    // usage and missing cost.
    logger()->info(
        "Stream processing completed for job {} with authoritative cost: ${:.6} (tokens: input={}, output={}, "
        "total={})",
        job_id, *usage->cost, usage->prompt_tokens, usage->completion_tokens, usage->total_tokens);
  }
  // The closing false marks the answer as complete, in contrast to the partial result built in
  // process_stream.
  co_return StreamResult{usage, accumulated, request_id, false};
}

}  // namespace

StreamConfig create_stream_config(std::string system_prompt, std::string user_prompt, std::string model,
                                  std::uint32_t max_tokens) {
  return StreamConfig{std::move(system_prompt), std::move(user_prompt), std::move(model), max_tokens};
}

bool is_transport_error(const AppError& error) noexcept {
  // The kind is tested first, so a NetworkError gives false even when its message holds "network".
  if (error.kind() != ErrorKind::HttpError) return false;
  const std::string& m = error.message();
  return contains(m, "Transport error") || contains(m, "error decoding response body") || contains(m, "connection") ||
         contains(m, "network");
}

bool is_unreadable_event(const AppError& error) noexcept {
  // The stream decoder reports an event whose data it cannot read as InvalidResponse, and an
  // event whose framing is broken as NetworkError "SSE error: ..."; a wrong content type (the
  // whole answer is not a stream) has the first kind too and is not skipped.
  if (error.kind() == ErrorKind::InvalidResponse) return !error.message().starts_with("Invalid content type");
  return error.kind() == ErrorKind::NetworkError && error.message().starts_with("SSE error: ");
}

// Recognition hangs on the opening words of the message; rewording it where the error is made
// would switch off the reopening in process_stream.
bool is_refreshed_auth_failure(const AppError& error) noexcept {
  return error.kind() == ErrorKind::AuthError &&
         error.message().starts_with("Stream authentication failed - token has been refreshed");
}

// A value of 0 is accepted and makes each content chunk trigger a write. Input such as "-5", "
// 500" or a lone "+" gives the default.
std::uint64_t stream_update_interval_ms() {
  const char* raw = std::getenv("STREAM_UPDATE_INTERVAL_MS");
  if (!raw) return kDefaultStreamUpdateIntervalMs;
  std::string_view text(raw);
  // One sign is removed at most; in "++5" the second one fails the digit test below and the
  // default is returned.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultStreamUpdateIntervalMs;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultStreamUpdateIntervalMs;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last step has value 1844674407370955161 and digit 6; the limit is
    // then 1844674407370955160, so the default is returned. With a last digit of 5 the number just
    // fits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultStreamUpdateIntervalMs;
    value = value * 10 + digit;
  }
  return value;
}

StreamedResponseHandler::StreamedResponseHandler(std::shared_ptr<jobs::BackgroundJobRepository> repository,
                                                 std::string job_id, std::string session_id, StreamConfig config,
                                                 framework::AppHandle app, std::optional<std::string> metadata)
    : repository_(std::move(repository)),
      job_id_(std::move(job_id)),
      session_id_(std::move(session_id)),
      config_(std::move(config)),
      app_(std::move(app)),
      metadata_(std::move(metadata)) {}

runtime::Task<Result<StreamResult>> StreamedResponseHandler::process_stream_from_client_with_messages(
    std::shared_ptr<api_clients::ApiClient> client, api_clients::ChatMessages messages,
    api_clients::ApiClientOptions options) const {
  logger()->debug("Starting streaming call with structured messages for job {}", job_id_);
  auto opened = co_await client->chat_completion_stream(messages, options);
  // A failure to open is returned at once. The reopening closure covers only errors that arrive as
  // items of an opened stream.
  if (!opened) co_return fail(std::move(opened).error());
  // Not a coroutine itself: the call hands copies of the request to the client's own task.
  Opener reopen = [client, messages, options]() { return client->chat_completion_stream(messages, options); };
  co_return co_await process_stream(std::move(*opened), std::move(reopen));
}

// Each pass of the loop takes one item and either continues or returns. As a member coroutine it
// reads the handler's fields after each suspension, so the handler must outlive the task.
runtime::Task<Result<StreamResult>> StreamedResponseHandler::process_stream(std::unique_ptr<api_clients::ChatStream> stream,
                                                                            Opener reopen) const {
  logger()->debug("Starting stream processing for job {}", job_id_);
  const std::uint64_t interval_ms = stream_update_interval_ms();
  logger()->debug("Stream update interval set to {}ms for job {}", interval_ms, job_id_);
  const runtime::Duration interval = std::chrono::milliseconds(interval_ms);

  std::string accumulated;
  std::optional<models::OpenRouterUsage> usage;
  std::optional<std::string> request_id;
  std::size_t skipped = 0;
  // Starting the clock here means the first chunk is not written at once, unless the interval is 0
  // or has already passed.
  runtime::TimePoint last_write = runtime::now();
  const jobs::BackgroundJobRepository& repo = *repository_;

  for (;;) {
    // The item has two layers: an empty optional is the end of the stream, and a filled one holds
    // either an error or an event.
    std::optional<api_clients::StreamItem> item = co_await stream->next();
    // An end without a completion event still counts as success; usage may then be absent.
    if (!item) co_return co_await finish_stream(repo, job_id_, session_id_, accumulated, usage, request_id);

    if (!*item) {
      const AppError e = item->error();
      // The order of the tests matters: only unreadable events raise the counter. It is not reset
      // by readable events or by reopening, so it counts over the whole call, and the 1001st such
      // event falls through to the error handling below.
      if (is_unreadable_event(e) && ++skipped <= kMaxSkippedEvents) {
        logger()->warn("Skipping unreadable stream event for job {}: {}", job_id_, e.display());
        continue;
      }
      // Requiring no text and no usage ensures that a second run of the request cannot duplicate
      // or mix with what was already received.
      if (reopen && is_refreshed_auth_failure(e) && accumulated.empty() && !usage) {
        logger()->warn("Stream for job {} was refused before any content; reopening it once with the refreshed token",
                       job_id_);
        Opener again = std::move(reopen);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly; this
        // is what limits reopening to one attempt.
        reopen = nullptr;
        // The refused stream is released before its replacement is requested.
        stream.reset();
        auto reopened = co_await again();
        if (!reopened) co_return fail(std::move(reopened).error());
        stream = std::move(*reopened);
        continue;
      }
      logger()->error("Streaming error for job {}: {}", job_id_, e.display());
      // Cancellation is checked before the error is classified, so a canceled job is reported as
      // canceled and not as partial. If the check itself fails, the job is treated as not
      // canceled.
      auto canceled = co_await check_job_canceled(repo, job_id_);
      if (canceled && *canceled) {
        logger()->info("Job {} canceled during streaming error", job_id_);
        co_return fail(AppError::JobError(fmt::format("Job was canceled with error: {}", e.display())));
      }
      // Without any text there is nothing to preserve, and a transport error then ends as an
      // ordinary failure.
      if (!accumulated.empty() && is_transport_error(e)) {
        logger()->warn("Transport error occurred but preserving {} characters of response for job {}: {}",
                       accumulated.size(), job_id_, e.display());
        // No progress figure is passed, because the answer did not reach its end.
        auto saved = co_await repo.update_job_stream_state(job_id_, session_id_, accumulated, std::nullopt, usage);
        if (!saved) logger()->error("Failed to save partial response: {}", saved.error().display());
        logger()->info("Returning partial response for job {} due to transport error - {} characters preserved", job_id_,
                       accumulated.size());
        co_return StreamResult{usage, accumulated, request_id, true};
      }
      logger()->warn("Streaming error occurred for job {} - authoritative usage will be preserved if available: {}",
                     job_id_, e.display());
      co_return fail(e);
    }

    // The reference points into the item, which lives until the end of this pass; that keeps it
    // valid across the awaits below.
    const models::StreamEvent& event = **item;
    if (const auto* content = event.get_if<models::StreamEvent::ContentChunk>()) {
      // Checked for each chunk, independent of the write interval, and before appending: the chunk
      // at hand is dropped on cancellation, and text gathered since the last write is not stored.
      auto canceled = co_await check_job_canceled(repo, job_id_);
      if (canceled && *canceled) {
        logger()->info("Job {} canceled during streaming", job_id_);
        co_return fail(AppError::JobError(std::string(kJobWasCanceled)));
      }
      accumulated += chunk_text(content->chunk);
      // Usage inside a chunk only fills a gap, so it cannot overwrite figures from a usage update.
      // A later usage update or completion event does replace it.
      if (content->chunk.usage && !usage) usage = *content->chunk.usage;
      const runtime::TimePoint now = runtime::now();
      // There is no timer; the clock is looked at only when a chunk arrives. With 500 ms and
      // chunks at 200, 450 and 700 ms, only the third causes a write, which carries the text of
      // all three.
      if (now - last_write >= interval) {
        std::optional<float> progress;
        // Progress needs a limit, which also avoids dividing by zero, and known usage. 1024 of
        // 4096 tokens gives 25; 5000 of 4096 would give about 122 and is cut to 100.
        if (config_.max_tokens != 0 && usage) {
          float p = static_cast<float>(usage->completion_tokens) / static_cast<float>(config_.max_tokens) * 100.0f;
          progress = p > 100.0f ? 100.0f : p;
        }
        auto written = co_await repo.update_job_stream_state(job_id_, session_id_, accumulated, progress, usage);
        if (!written) logger()->error("Failed to update job stream state: {}", written.error().display());
        // The clock is read again so that the time spent writing does not count towards the next
        // interval. It restarts after a failed write too; the next write carries the full text
        // anyway.
        last_write = runtime::now();
      }
    } else if (const auto* update = event.get_if<models::StreamEvent::UsageUpdate>()) {
      const models::UsageUpdate& u = update->usage;
      logger()->info("Processing authoritative usage update for job {}: input={}, output={}, total={}, cost={}", job_id_,
                     u.tokens_input, u.tokens_output, u.tokens_total, u.estimated_cost);
      // Memory is updated before the database, so the figures still reach the final write if this
      // one fails. The repository receives the original counts, not the narrowed ones.
      usage = usage_from_update(u);
      auto written = co_await repo.update_job_stream_usage(job_id_, session_id_, u);
      if (!written)
        logger()->error("Failed to update job stream usage with authoritative data: {}", written.error().display());
    } else if (const auto* started = event.get_if<models::StreamEvent::StreamStarted>()) {
      logger()->debug("Stream started with server request_id: {}", started->request_id);
      // Kept locally first, so the result carries the id even when storing it fails.
      request_id = started->request_id;
      auto written = co_await repo.update_job_request_id(job_id_, started->request_id);
      if (!written)
        logger()->warn("Failed to update job {} with request_id {}: {}", job_id_, started->request_id,
                       written.error().display());
    } else if (const auto* cancelled = event.get_if<models::StreamEvent::StreamCancelled>()) {
      logger()->info("Stream cancelled for job {}: request_id={}, reason={}", job_id_, cancelled->request_id,
                     cancelled->reason);
      co_return fail(AppError::JobError(fmt::format("Stream cancelled: {}", cancelled->reason)));
    } else if (const auto* details = event.get_if<models::StreamEvent::ErrorDetails>()) {
      logger()->error("Detailed error received for job {}: request_id={}, error={}", job_id_, details->request_id,
                      details->error.message);
      // The structured details are stored before returning, as the returned error keeps only code
      // and message in one string.
      auto written = co_await repo.update_job_error_details(job_id_, details->error);
      if (!written) logger()->error("Failed to update job error details: {}", written.error().display());
      co_return fail(AppError::JobError(fmt::format("{}: {}", details->error.code, details->error.message)));
    } else if (const auto* completed = event.get_if<models::StreamEvent::StreamCompleted>()) {
      logger()->info(
          "Stream completed successfully for job {} with final cost: ${:.6} (input={}, output={}, cache_read={}, "
          "cache_write={})",
          job_id_, completed->final_cost, completed->tokens_input, completed->tokens_output,
          completed->cache_read_tokens, completed->cache_write_tokens);
      // The closing figures replace whatever usage was gathered before.
      usage = usage_from_completed(*completed);
      logger()->debug("Received final stream data: cost={}, tokens={}/{}", completed->final_cost,
                      completed->tokens_input, completed->tokens_output);
      // Returns without reading the stream to its end, so items after the completion event are not
      // seen.
      co_return co_await finish_stream(repo, job_id_, session_id_, accumulated, usage, request_id);
    }
  }
}

}  // namespace vantrel::job_processors
