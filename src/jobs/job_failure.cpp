/*
 * Decides what follows when the handling of a job ends in an error: another run after a growing
 * delay, or a row marked failed with a text for the user. The error enters through
 * handle_job_failure_or_retry, which reads the stored row and passes it to handle_internal; that
 * looks at cancellation, the error's kind and the retry count, in this order. A retry is counted
 * in memory, then written to the row with new metadata, then put on the queue. An empty optional
 * tells the caller that a retry is queued, a text gives the reason why none is.
 */
#include "jobs/job_failure.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/job_model.hpp"
#include "runtime/log.hpp"
#include "runtime/rfc3339.hpp"

namespace vantrel::jobs {

using models::JobStatus;

namespace {

const log::Logger* logger() { return log::get("app::jobs::dispatcher"); }

// Works byte by byte, so it suits searches for ASCII words. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which bytes above 0x7F become where char
// is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses with exceptions turned off, so malformed metadata yields none and cannot interrupt the
// failure handling that only wants to log it. The text "null" is valid JSON and comes back as a
// value, so callers still check is_object().
std::optional<nlohmann::json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The final failure of a job: the row gets status failed with the user message.
runtime::Task<std::optional<std::string>> fail_for_good(const JobSystem& system, const BackgroundJobRepository& repo,
                                                        const BackgroundJob& row, const AppError& error,
                                                        std::string reason) {
  logger()->error("PERMANENT JOB FAILURE: Job {} has been marked as permanently failed. Reason: {}", row.id, reason);
  // The cost only selects a log line; it has no influence on the status or on the returned reason.
  if (auto cost = extract_job_cost_data(row)) {
    if (*cost > 0)
      logger()->info("Cancelled job {} has cost ${:.6f} that would be reported", row.id, *cost);
    else
      logger()->debug("Job {} had zero cost, no billing report needed", row.id);
  } else {
    logger()->debug("Job {} had no cost information, no billing report needed", row.id);
  }
  // The row gets the user's wording, while the returned reason keeps the technical one for the
  // caller's log and result. A failed update is only logged: the retry count is still dropped and
  // the job still counts as finally failed.
  auto update = repo.update_job_status(row.id, JobStatus::Failed, format_user_error(error));
  auto updated = co_await std::move(update);
  if (!updated)
    logger()->error("Critical error: Failed to update job {} status to failed in database: {}. This may lead to "
                    "inconsistent state!",
                    row.id, updated.error().display());
  (void)system.queue->reset_retry_count(row.id);
  co_return std::optional<std::string>(std::move(reason));
}

// Takes the row and the error by reference across suspensions, so the caller must keep both alive
// until the task has ended.
runtime::Task<Result<std::optional<std::string>>> handle_internal(JobSystemPtr system,
                                                                  const BackgroundJobRepository& repo,
                                                                  const BackgroundJob& row, const AppError& error) {
  const std::string& job_id = row.id;
  if (row.status == "canceled") {
    // The user canceled the job: it is neither run again nor marked failed.
    logger()->info("Job {} was canceled; it is not retried ({})", job_id, error.display());
    (void)system->queue->reset_retry_count(job_id);
    co_return std::optional<std::string>("Job was canceled");
  }
  const std::uint32_t stored_count = get_retry_count_from_job(row).value_or(0);
  // The two counts can differ, because the memory count rises even when the metadata write fails.
  // With 1 in the row and 2 in memory the job has used 2 retries; taking the smaller one would
  // grant an extra run.
  const std::uint32_t count = std::max(stored_count, system->queue->retry_count(job_id));
  logger()->error("Failed to process job {} (retry count: {}): {} [AppError Variant: {}]", job_id, count,
                  error.display(), error.debug());

  if (!is_retryable(error)) {
    std::string reason = fmt::format("Non-retryable error [{}]: {}", error.debug(), format_user_friendly_error(error));
    logger()->error("Job {} permanently failed due to non-retryable {} error. Job details: task_type={}, "
                    "session_id={}, created_at={}. Error: {}",
                    job_id, error.debug(), row.task_type, row.session_id, row.created_at, error.display());
    log_job_metadata_context(job_id, row.metadata);
    logger()->error("Job {} failed with AppError type: {} (Retryable: false)", job_id, error.debug());
    auto final_failure = fail_for_good(*system, repo, row, error, std::move(reason));
    co_return co_await std::move(final_failure);
  }

  // The count holds retries already scheduled, not runs. With a limit of 3, failures at counts 0,
  // 1 and 2 schedule retries #1 to #3, and the fourth failure arrives with count 3 and ends here.
  if (count >= kMaxJobRetries) {
    std::string reason = fmt::format("Failed after {}/{} retries [{}]: {}", count, kMaxJobRetries, error.debug(),
                                     format_user_friendly_error(error));
    logger()->error("Job {} permanently failed after exhausting all retries. Job details: task_type={}, "
                    "session_id={}, created_at={}. Retry history: {}/{} attempts. Final error [{}]: {}",
                    job_id, row.task_type, row.session_id, row.created_at, count, kMaxJobRetries, error.debug(),
                    error.display());
    log_retry_history_context(job_id, row.metadata);
    log_job_metadata_context(job_id, row.metadata);
    auto final_failure = fail_for_good(*system, repo, row, error, std::move(reason));
    co_return co_await std::move(final_failure);
  }

  // The delay comes from the count before this retry is added: a first failure has count 0, waits
  // 2 seconds if the cap allows it, and is announced as retry #1.
  const std::uint32_t delay = retry_delay_secs(count);
  const std::uint32_t new_count = count + 1;
  logger()->warn("Job {} failed with retryable error [Type: {}]. Scheduling retry #{}/{} in {} seconds: {}", job_id,
                 error.debug(), new_count, kMaxJobRetries, delay, error.display());
  // Counted in memory before the metadata write, so a write that fails still uses up an attempt.
  system->queue->record_retry(job_id, new_count);

  const std::string note = fmt::format("Retry #{} scheduled (will retry in {} seconds). Error Type: {}. Last error: {}",
                                       new_count, delay, error.debug(),
                                       truncate_error_for_display(error.display(), kRetryNoteCut));
  const std::string last_retry_at = runtime::rfc3339::now_utc();
  // The new metadata is computed from the stored one inside the write's transaction; a failure to
  // compute it is told apart from a failure of the write itself.
  auto preparation_error = std::make_shared<std::optional<AppError>>();
  // Captures copies, so the closure does not depend on this coroutine's locals. The error slot is
  // shared through a pointer, so a copied or moved closure still reports into the one examined
  // after the write.
  MetadataTransform transform = [preparation_error, new_count, error,
                                 last_retry_at](const std::optional<std::string>& stored) -> Result<std::string> {
    auto prepared = prepare_retry_metadata(stored, new_count, error, last_retry_at);
    if (!prepared) *preparation_error = prepared.error();
    return prepared;
  };
  auto write = repo.update_job_status_with_transformed_metadata(job_id, JobStatus::Queued, note, std::move(transform));
  auto written = co_await std::move(write);
  if (!written) {
    // Without usable metadata the retry cannot be recorded in the row, so the job ends here. The
    // row shows the user text of the original error, while the returned reason names the
    // preparation problem.
    if (*preparation_error) {
      const AppError& prep = **preparation_error;
      logger()->error("Failed to prepare retry metadata for job {}: {}. Treating as permanent failure.", job_id,
                      prep.display());
      auto update = repo.update_job_status(job_id, JobStatus::Failed, format_user_error(error));
      auto updated = co_await std::move(update);
      if (!updated)
        logger()->error("Critical error: Failed to update job {} status to failed in database: {}. This may lead to "
                        "inconsistent state!",
                        job_id, updated.error().display());
      (void)system->queue->reset_retry_count(job_id);
      co_return std::optional<std::string>(fmt::format("Failed to prepare retry metadata: {}", prep.display()));
    }
    // A write that fails for another reason does not stop the retry: control goes on to the
    // re-queue, and the count recorded in memory still limits the attempts.
    logger()->error("Failed to schedule job for retry: {}", written.error().display());
  } else if (*written == 0) {
    // Canceled after the row was read: the write left it alone, and the job is not re-queued.
    logger()->info("Job {} was canceled; it is not retried", job_id);
    (void)system->queue->reset_retry_count(job_id);
    co_return std::optional<std::string>("Job was canceled");
  }

  // The job is rebuilt from the row as read before the write. The next failure reads the row
  // again, so it sees the retry count stored in between.
  auto requeue = re_queue_job_with_delay(system, row, delay);
  auto requeued = co_await std::move(requeue);
  if (!requeued) {
    logger()->error("Failed to re-queue job {} for retry: {}", job_id, requeued.error().display());
    co_return std::optional<std::string>(fmt::format("Failed to schedule retry: {}", requeued.error().display()));
  }
  logger()->debug("Re-queued job {} with {}ms delay for retry", job_id, static_cast<std::uint64_t>(delay) * 1000);
  // None means "retry queued"; to_retry_rules turns it into a cycle without a result.
  co_return std::optional<std::string>();
}

}  // namespace

// Only errors that the same input or settings would produce again are final. Other kinds are
// retried by default, including the JobError of a time-out and the InternalError of an escaped
// exception, so a newly added kind is retryable unless listed here.
bool is_retryable(const AppError& error) noexcept {
  switch (error.kind()) {
    case ErrorKind::ConfigError:
    case ErrorKind::ValidationError:
    case ErrorKind::SerializationError:
      return false;
    default:
      return true;
  }
}

// Doubles the wait with each retry and adds a small linear part, then applies the cap. Before the
// cap, count 0 gives 2 + 0 = 2 seconds, count 1 gives 4 + 0 = 4, and count 5 gives 64 + 1 = 65,
// since 0.5 rounds up.
std::uint32_t retry_delay_secs(std::uint32_t retry_count) noexcept {
  // 2^(n+1) saturates above the cap; round(0.1 n) rounds halves away from zero.
  const std::uint64_t power = retry_count + 1 >= 32 ? std::uint64_t{1} << 32 : std::uint64_t{1} << (retry_count + 1);
  const auto extra = static_cast<std::uint64_t>(std::llround(0.1 * static_cast<double>(retry_count)));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxRetryDelaySecs, power + extra));
}

// Reads the digits right after the first "status " and looks at no later occurrence. At least one
// character must follow them: "status 429: slow down" gives 429.
std::optional<std::uint16_t> extract_http_status_code(std::string_view text) {
  const auto at = text.find("status ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + 7;
  std::size_t end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == begin || end == text.size()) return std::nullopt;
  // Five digits at most keep the sum below 100,000, so the 32-bit value cannot overflow. The later
  // range check then rejects what 16 bits cannot hold, such as 70000.
  if (end - begin > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = begin; i < end; ++i) value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
  if (value > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The limit counts bytes and includes the three dots: 12 bytes with limit 10 keep 7 and add "...".
// A limit below 3 keeps no text, yet still returns the dots. The cut index is always inside the
// text, because shorter texts have already returned.
std::string truncate_error_for_display(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = limit < 3 ? 0 : limit - 3;
  // Never split a UTF-8 sequence: a continuation byte at the cut means the cut is inside one.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += "...";
  return out;
}

// Maps the error's kind to a fixed sentence. Kinds without one, and a JobError that does not
// mention "timeout", leave the switch and show their own text, shortened.
std::string format_user_friendly_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::OpenRouterError:
      return "AI service temporarily unavailable. Please try again in a moment.";
    case ErrorKind::HttpError: {
      auto code = extract_http_status_code(error.message());
      if (!code) return "Network request failed. Please try again.";
      if (*code == 401 || *code == 403) return "Authentication failed. Please check your credentials.";
      if (*code == 404) return "Requested resource not found.";
      if (*code == 429) return "Rate limit exceeded. Please wait a moment before trying again.";
      if (*code >= 500 && *code <= 599) return "Server is temporarily unavailable. Please try again later.";
      // Codes without a sentence of their own land here, for example 418 as "HTTP error (418).
      // Please try again."
      return fmt::format("HTTP error ({}). Please try again.", *code);
    }
    case ErrorKind::ConfigError:
      return "Configuration error. Please check your settings.";
    case ErrorKind::JobError:
      if (lower(error.message()).find("timeout") != std::string::npos) return "Operation timed out. Please try again.";
      break;
    case ErrorKind::FileSystemError:
      return "File access error. Please check file permissions and try again.";
    case ErrorKind::ValidationError:
      return "Invalid input data. Please check your request and try again.";
    case ErrorKind::AuthError:
      return "Authentication failed. Please check your credentials.";
    case ErrorKind::NetworkError:
      return "Network connection issue. Please check your internet connection and try again.";
    case ErrorKind::TokenLimitExceededError:
      return "Input is too long for the selected model. Please reduce the content size or choose a different model.";
    default:
      break;
  }
  return truncate_error_for_display(error.display(), kUserTextCut);
}

// Builds the text stored in the row. An HttpError gets its code appended when one can be read, so
// 404 becomes "Requested resource not found. (Error code: 404)"; an InternalError stays without a
// suffix.
std::string format_user_error(const AppError& error) {
  std::string sentence = format_user_friendly_error(error);
  if (error.kind() == ErrorKind::HttpError) {
    if (auto code = extract_http_status_code(error.message())) return fmt::format("{} (Error code: {})", sentence, *code);
    return sentence;
  }
  if (error.kind() == ErrorKind::InternalError) return sentence;
  return fmt::format("{} (Type: {})", sentence, "AppError");
}

std::optional<double> extract_job_cost_data(const BackgroundJob& row) {
  if (row.actual_cost) return row.actual_cost;
  auto metadata = parse_json(row.metadata);
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto task = metadata->find("taskData");
  if (task == metadata->end() || !task->is_object()) return std::nullopt;
  auto cost = task->find("actualCost");
  if (cost == task->end() || !cost->is_number()) return std::nullopt;
  return cost->get<double>();
}

void log_job_metadata_context(const std::string& job_id, const std::optional<std::string>& metadata) {
  auto value = parse_json(metadata);
  if (!value || !value->is_object()) return;
  // Returns none for an absent key or a value that is not a string, since get<std::string>() would
  // throw on another type. Each log line below is thus independent of the others.
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto model = text_member("model")) logger()->error("Failed job {} was using model: {}", job_id, *model);
  if (auto priority = text_member("jobPriorityForWorker"))
    logger()->error("Failed job {} had priority: {}", job_id, *priority);
  if (auto type = text_member("appErrorType")) logger()->error("Failed job {} detected AppError type: {}", job_id, *type);
}

void log_retry_history_context(const std::string& job_id, const std::optional<std::string>& metadata) {
  auto value = parse_json(metadata);
  if (!value || !value->is_object()) return;
  auto errors = value->find("errors");
  if (errors == value->end() || !errors->is_array()) return;
  logger()->error("Failed job {} retry history ({} attempts):", job_id, errors->size());
  std::size_t number = 0;
  for (const auto& entry : *errors) {
    // Counted before the entry is checked, so skipped entries keep their place: if the second of
    // three is malformed, the log shows attempts 1 and 3. The total in the heading includes it as
    // well.
    ++number;
    if (!entry.is_object()) continue;
    auto message = entry.find("message");
    if (message == entry.end() || !message->is_string()) continue;
    auto text_or_unknown = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string("Unknown");
    };
    logger()->error("  Attempt {}: [{}] {} - {}", number, text_or_unknown("appErrorType"), text_or_unknown("timestamp"),
                    truncate_error_for_display(message->get<std::string>(), kRetryNoteCut));
  }
}

// Adds the retry data to the stored document and keeps the other members of taskData. It has no
// side effects, so the row changes only if the surrounding write succeeds; an error here makes
// handle_internal give up on retrying.
Result<std::string> prepare_retry_metadata(const std::optional<std::string>& stored, std::uint32_t new_count,
                                           const AppError& error, const std::string& last_retry_at) {
  if (!stored) return fail(AppError::JobError("Job metadata is missing"));
  auto metadata = JobUIMetadata::parse(*stored);
  if (!metadata)
    return fail(AppError::JobError(fmt::format("Failed to parse JobUIMetadata: {}", metadata.error().message())));
  try {
    nlohmann::json retry_info = nlohmann::json::object();
    retry_info["retryCount"] = new_count;
    retry_info["errorType"] = error.debug();
    retry_info["errorMessage"] = error.display();
    retry_info["lastRetryAt"] = last_retry_at;
    nlohmann::json& task_data = metadata->task_data.get();
    // Indexing an array, string or number by key would throw, so a taskData that is not an object
    // is replaced by an empty one and its former value is lost.
    if (!task_data.is_object()) task_data = nlohmann::json::object();
    task_data["retryCount"] = new_count;
    task_data["retryInfo"] = std::move(retry_info);
    return metadata->to_json_string();
  } catch (const std::exception& e) {
    // nlohmann throws when it writes text that is not valid UTF-8, which an error message can
    // contain. Returned as an error, it reaches the caller as a preparation failure and not as an
    // exception inside the transaction.
    return fail(AppError::SerializationError(fmt::format("Failed to serialize retry metadata: {}", e.what())));
  }
}

// Reads the row first, because the decision needs its current status, metadata and retry count. A
// failed read or a missing row comes back as a reason, not as an error: nothing is written or
// queued, and to_retry_rules reports a failed job.
runtime::Task<Result<std::optional<std::string>>> handle_job_failure_or_retry(JobSystemPtr system,
                                                                               const BackgroundJobRepository& repo,
                                                                               std::string job_id, AppError error) {
  auto read = repo.get_job_by_id(job_id);
  auto row = co_await std::move(read);
  if (!row) {
    logger()->error("Failed to fetch job {} from database: {}", job_id, row.error().display());
    co_return std::optional<std::string>(fmt::format("Database error: {}", row.error().display()));
  }
  if (!*row) {
    logger()->error("Job {} not found in database for failure handling", job_id);
    co_return std::optional<std::string>("Job not found in database");
  }
  // Moved into this coroutine's frame, which stays alive while handle_internal is awaited and uses
  // the row and the error by reference.
  const BackgroundJob stored = std::move(**row);
  auto handling = handle_internal(std::move(system), repo, stored, error);
  co_return co_await std::move(handling);
}

// Queues the job with normal priority, whatever priority it had before. A row that cannot be
// converted returns its error before the queue is touched.
runtime::Task<Status> re_queue_job_with_delay(JobSystemPtr system, const BackgroundJob& row, std::uint32_t delay_secs) {
  // Widened before multiplying, since a 32-bit product would wrap for delays above 4,294,967
  // seconds.
  const std::uint64_t delay_ms = static_cast<std::uint64_t>(delay_secs) * 1000;
  auto job = convert_db_job_to_job(row);
  if (!job) co_return fail(std::move(job).error());
  auto enqueue = system->queue->enqueue_with_delay(std::move(*job), JobPriority::Normal, delay_ms);
  co_return co_await std::move(enqueue);
}

}  // namespace vantrel::jobs
