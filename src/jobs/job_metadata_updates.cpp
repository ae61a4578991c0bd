// The metadata and streaming writes of BackgroundJobRepository.

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "events/job_events.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_metadata.hpp"
#include "jobs/job_sql.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::jobs {

namespace json = runtime::json;
using detail::AttemptFailure;
using detail::AttemptResult;
using detail::SqlParams;

namespace {

const log::Logger* logger() { return log::get("app::jobs::job_metadata"); }

// The statement must already stand on a row and have metadata as its first column. NULL, or a
// value of another storage type, gives none, which the callers treat as having no document.
std::optional<std::string> stored_metadata(SQLite::Statement& q) {
  if (q.getColumn(0).getType() != SQLITE_TEXT) return std::nullopt;
  return q.getColumn(0).getString();
}

// Turns a zero count into an absent one for the token event, in line with update_job_stream_state,
// which writes a cache column only for a count above zero.
std::optional<std::int32_t> positive32(std::int32_t v) {
  return v > 0 ? std::optional<std::int32_t>(v) : std::nullopt;
}

// Keeps the low 32 bits for event fields that are narrower than the counts: 5 stays 5, and
// 4294967301 (2^32 + 5) also becomes 5. An absent count stays absent.
std::optional<std::int32_t> cut32(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

}  // namespace

// One UPDATE without a prior read. A job id that matches no row is not an error: the call still
// succeeds and only the second log line is left out.
runtime::Task<Status> BackgroundJobRepository::update_system_prompt_template(std::string job_id,
                                                                             std::string template_text) const {
  const std::int64_t now = detail::now_millis();
  logger()->debug("Updating system prompt template for job {}", job_id);
  // The order here must match $1 to $3 in the statement. The values are copied into the work, so
  // job_id is still there for the log line after the wait.
  SqlParams params = detail::params_of(template_text, now, job_id);
  auto work = [params](SQLite::Database& db) -> Result<int> {
        return detail::execute(db,
                               "UPDATE background_jobs\n"
                               "SET system_prompt_template = $1,\n"
                               "    updated_at = $2\n"
                               "WHERE id = $3",
                               params);
      };
  auto r = co_await detail::run_db<int>(*pool_, fmt::format("Failed to update system prompt template for job {}: ", job_id), std::move(work));
  if (!r) co_return fail(std::move(r).error());
  if (*r > 0) logger()->debug("Successfully updated system prompt template for job {}", job_id);
  co_return Status{};
}

// Reads the stored document, merges the updates into it entry by entry and writes it back in one
// transaction, so nested objects keep the members that the updates do not name. A job without a
// row gives NotFoundError.
runtime::Task<Status> BackgroundJobRepository::update_job_metadata(std::string job_id, JsonValue updates) const {
  const std::int64_t now = detail::now_millis();
  // The pooled connection moves into the blocking work with it: a caller that stops waiting does
  // not hand the connection back while its transaction still runs.
  auto work2 = [job_id, updates, now](SQLite::Database& db) -> Status {
    const detail::TransactionTexts texts{"Failed to begin transaction: ", "Failed to commit transaction: "};
    auto done = detail::in_transaction<std::monostate>(db, texts, [&](SQLite::Database& tx) -> Result<std::monostate> {
      std::optional<std::string> stored;
      try {
        SQLite::Statement q(tx, "SELECT metadata FROM background_jobs WHERE id = $1");
        detail::bind_params(q, {job_id});
        if (!q.executeStep()) return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
        stored = stored_metadata(q);
      } catch (const std::exception& e) {
        return fail(AppError::DatabaseError(fmt::format("Failed to fetch job metadata: {}", e.what())));
      }
      // Starting from an empty object means that for NULL or unreadable metadata the updates alone
      // become the document.
      nlohmann::json document = nlohmann::json::object();
      if (stored) {
        if (auto parsed = json::parse(*stored)) document = std::move(*parsed);
      }
      // Both sides must be objects for a merge. A stored array such as [1,2] is written back with
      // the same content, and only updated_at changes.
      if (document.is_object() && updates->is_object()) {
        for (auto it = updates->begin(); it != updates->end(); ++it) deep_merge_json(document, it.key(), it.value());
      }
      try {
        detail::execute(tx, "UPDATE background_jobs SET metadata = $1, updated_at = $2 WHERE id = $3",
                        {json::to_text(document), now, job_id});
      } catch (const std::exception& e) {
        return fail(AppError::DatabaseError(fmt::format("Failed to update job metadata: {}", e.what())));
      }
      return std::monostate{};
    });
    if (!done) return fail(std::move(done).error());
    return {};
  };
  auto r = co_await pool_->with_connection(std::move(work2));
  if (!r) {
    // Not getting a connection reads as the failed start of the transaction, as before.
    if (r.error().kind() == ErrorKind::SqlError)
      co_return fail(AppError::DatabaseError("Failed to begin transaction: " + r.error().message()));
    // The NotFoundError and DatabaseError built in the work above already carry their own texts
    // and are passed on as they are.
    co_return fail(std::move(r).error());
  }
  logger()->debug("Successfully updated metadata for job {}", job_id);
  co_return Status{};
}

// Goes through update_job_metadata, so the id becomes the top-level member "requestId", replaces
// an earlier one, and leaves the other members in place. A missing job gives NotFoundError here
// too.
runtime::Task<Status> BackgroundJobRepository::update_job_request_id(std::string job_id, std::string request_id) const {
  nlohmann::json updates = nlohmann::json::object();
  updates["requestId"] = std::move(request_id);
  co_return co_await update_job_metadata(std::move(job_id), JsonValue(std::move(updates)));
}

// Stores the details under "errorDetails" and, once the write has succeeded, sends them out as an
// event. Unlike update_job_metadata, it replaces stored metadata that is not an object with a new
// object holding only the error details.
runtime::Task<Status> BackgroundJobRepository::update_job_error_details(std::string job_id,
                                                                        models::ErrorDetails details) const {
  const std::int64_t now = detail::now_millis();
  // The conversion comes before any database work, so a failure here ends the call with the row
  // untouched.
  auto details_json = json::parse(details.to_json_string());
  if (!details_json) co_return fail(std::move(details_json).error());
  // Carries two things out of the transaction: the row count, which decides whether an event is
  // sent, and the session id, which the event needs and the caller does not pass in.
  struct Written {
    int changed = 0;
    std::string session_id;
  };
  const std::string prefix = "Failed to fetch job: ";
  auto work3 = [job_id, now, value = std::move(*details_json), prefix](SQLite::Database& db) -> Result<Written> {
        const detail::TransactionTexts texts{"Failed to begin transaction: ", "Failed to commit transaction: "};
        return detail::in_transaction<Written>(db, texts, [&](SQLite::Database& tx) -> Result<Written> {
          Written out;
          std::optional<std::string> stored;
          try {
            SQLite::Statement q(tx, "SELECT session_id, metadata FROM background_jobs WHERE id = $1");
            detail::bind_params(q, {job_id});
            if (!q.executeStep()) return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
            out.session_id = q.getColumn(0).getString();
            if (q.getColumn(1).getType() == SQLITE_TEXT) stored = q.getColumn(1).getString();
          } catch (const std::exception& e) {
            return fail(AppError::DatabaseError(prefix + e.what()));
          }
          nlohmann::json document = metadata_object(stored);
          // Assigned whole and not merged, so no member of an earlier error remains beside the new
          // ones.
          document["errorDetails"] = value;
          try {
            out.changed = detail::execute(tx,
                                          "UPDATE background_jobs\n"
                                          "SET metadata = $1,\n"
                                          "    updated_at = $2\n"
                                          "WHERE id = $3",
                                          {json::to_text(document), now, job_id});
          } catch (const std::exception& e) {
            return fail(AppError::SqlError(e.what()));
          }
          return out;
        });
      };
  auto r = co_await detail::run_db<Written>(*pool_, prefix, std::move(work3));
  if (!r) co_return fail(std::move(r).error());
  // An UPDATE that changed nothing ends in a warning and a successful status, but sends no event.
  if (r->changed == 0) {
    logger()->warn("No rows affected when updating error details for job {}", job_id);
    co_return Status{};
  }
  logger()->debug("Successfully updated error details for job {}", job_id);
  // The details can be moved into the event because their JSON form was made before the write and
  // nothing reads them afterwards. Without app_ the row is still written and only the event is
  // dropped.
  if (app_)
    events::emit_job_error_details(*app_, events::JobErrorDetailsEvent{job_id, r->session_id, std::move(details)});
  co_return Status{};
}

// Sets the usage columns to the given numbers instead of adding to them, so callers must pass
// running totals, and a repeated attempt leaves the same values. Both cache columns are part of
// the statement on each call, whereas update_job_stream_state leaves them out for counts of zero.
runtime::Task<Status> BackgroundJobRepository::update_job_stream_usage(std::string job_id, std::string session_id,
                                                                       models::UsageUpdate usage) const {
  // Taken once, outside the attempt, so a write that succeeds on a later try still carries the
  // time of the call.
  const std::int64_t now = detail::now_millis();
  SqlParams params = detail::params_of(usage.tokens_input,
                   usage.tokens_output,
                   detail::opt_param(usage.cache_read_tokens),
                   detail::opt_param(usage.cache_write_tokens),
                   usage.estimated_cost,
                   now,
                   job_id);
  auto pool = pool_;
  // Each attempt runs this coroutine anew from the same captured values. The captures live in the
  // closure and not in the coroutine frame, so the closure must stay alive until the coroutine has
  // finished.
  auto work4 = [pool, params]() -> runtime::Task<AttemptResult> {
    auto statement = [params](SQLite::Database& db) -> Result<int> {
                                            return detail::execute(db,
                                                                   "UPDATE background_jobs\n"
                                                                   "SET tokens_sent = $1,\n"
                                                                   "    tokens_received = $2,\n"
                                                                   "    cache_read_tokens = $3,\n"
                                                                   "    cache_write_tokens = $4,\n"
                                                                   "    actual_cost = $5,\n"
                                                                   "    updated_at = $6\n"
                                                                   "WHERE id = $7",
                                                                   params);
    };
    auto r = co_await detail::run_db<int>(*pool, "Failed to update job stream usage: ", std::move(statement));
    // The flag true lets the retry loop try again; update_job_stream_state passes false when its
    // metadata read fails.
    if (!r) co_return std::unexpected(AttemptFailure{std::move(r).error(), true});
    co_return AttemptResult{};
  };
  auto written = co_await detail::retry_when_busy(std::move(work4));
  if (!written) co_return fail(std::move(written).error());
  // Events follow the write, so a failed update announces nothing. The token counts are cut to 32
  // bits for the event, while the statement got them uncut.
  if (app_) {
    events::emit_job_tokens_updated(
        *app_, events::JobTokensUpdatedEvent{job_id, session_id, cut32(usage.tokens_input), cut32(usage.tokens_output),
                                             cut32(usage.cache_read_tokens), cut32(usage.cache_write_tokens)});
    events::emit_job_cost_updated(*app_, events::JobCostUpdatedEvent{job_id, session_id, usage.estimated_cost, false});
  }
  logger()->debug("Updated job {} stream usage: input={}, output={}, cost={}", job_id, usage.tokens_input,
                  usage.tokens_output, usage.estimated_cost);
  co_return Status{};
}

// Replaces the stored response with the full text given, and updates the streaming members of
// "taskData" and the usage columns in the same statement. Absent progress or usage leaves the
// earlier values in place. A job id without a row is not an error here: the read finds nothing,
// the UPDATE matches nothing, and the call goes on to the events.
runtime::Task<Status> BackgroundJobRepository::update_job_stream_state(std::string job_id, std::string session_id,
                                                                       std::string response,
                                                                       std::optional<float> progress,
                                                                       std::optional<models::OpenRouterUsage> usage) const {
  // One time serves updated_at, lastStreamUpdateTime and the progress event, so the three agree
  // however many attempts the write takes.
  const std::int64_t now = detail::now_millis();
  // Counts bytes, not characters: a response of "né" in UTF-8 has length 3.
  const std::uint64_t length = response.size();
  auto pool = pool_;
  // The metadata is read and written back in one transaction, so a metadata change by another
  // writer is never lost; each attempt starts over.
  auto attempt = [pool, job_id, response, progress, usage, now, length]() -> runtime::Task<AttemptResult> {
    // Shared through a pointer because the work below captures by copy: a plain bool set inside it
    // would change nothing that this coroutine can see after the wait. Each attempt starts with a
    // fresh flag.
    auto no_retry = std::make_shared<bool>(false);
    const std::string prefix = "Failed to update job stream state: ";
    auto work5 = [=](SQLite::Database& db) -> Result<int> {
      return detail::in_transaction<int>(db, {prefix, prefix}, [&](SQLite::Database& tx) -> Result<int> {
        std::optional<std::string> stored;
        try {
          SQLite::Statement q(tx, "SELECT metadata FROM background_jobs WHERE id = $1");
          detail::bind_params(q, {job_id});
          if (q.executeStep()) stored = stored_metadata(q);
        } catch (const std::exception& e) {
          *no_retry = true;
          return fail(AppError::DatabaseError(fmt::format("Failed to fetch job metadata: {}", e.what())));
        }
        // The result is an object whatever was stored, which the access by key below relies on.
        nlohmann::json document = metadata_object(stored);
        auto td = document.find("taskData");
        // A missing "taskData", or one that is for example a string or an array, is replaced by an
        // empty object, because nlohmann::json throws when such a value is indexed by a key.
        if (td == document.end() || !td->is_object()) document["taskData"] = nlohmann::json::object();
        // A reference into document, not a copy: the assignments below change document itself, so
        // they must come before it is turned into text for the parameters.
        nlohmann::json& task_data = document["taskData"];
        if (progress) task_data["streamProgress"] = json::double_value(static_cast<double>(*progress));
        task_data["responseLength"] = length;
        task_data["lastStreamUpdateTime"] = now;
        // The prompt count is not put into the metadata; it goes only to the tokens_sent column
        // below.
        if (usage) {
          task_data["tokensReceived"] = usage->completion_tokens;
          task_data["tokensTotal"] = usage->total_tokens;
          if (usage->cost) task_data["estimatedCost"] = json::double_value(*usage->cost);
        }

        std::string sql = "UPDATE background_jobs SET response = $1, metadata = $2, updated_at = $3";
        SqlParams params = detail::params_of(response, json::to_text(document), now);
        // The value is pushed before the placeholder is written, so params.size() is already its
        // number. Three parameters are fixed, so the first added column gets $4. With a cost, no
        // cache writes and 50 cache reads, tokens_sent is $4, tokens_received $5, actual_cost $6
        // and cache_read_tokens $7, which leaves $8 for the job id.
        auto add = [&](std::string_view column, detail::SqlParam value) {
          params.push_back(std::move(value));
          sql += fmt::format(", {} = ${}", column, params.size());
        };
        if (usage) {
          add("tokens_sent", static_cast<std::int64_t>(usage->prompt_tokens));
          add("tokens_received", static_cast<std::int64_t>(usage->completion_tokens));
          if (usage->cost) add("actual_cost", *usage->cost);
          // A count of zero leaves the column out of the statement, so a cache count stored
          // earlier is kept and not overwritten with 0.
          if (usage->cache_write_tokens > 0) add("cache_write_tokens", static_cast<std::int64_t>(usage->cache_write_tokens));
          if (usage->cache_read_tokens > 0) add("cache_read_tokens", static_cast<std::int64_t>(usage->cache_read_tokens));
        }
        // The job id comes last because its number depends on how many optional columns were
        // added.
        params.push_back(job_id);
        sql += fmt::format(" WHERE id = ${}", params.size());
        return detail::execute(tx, sql, params);
      });
    };
    auto r = co_await detail::run_db<int>(*pool, prefix, std::move(work5));
    // Only a failed metadata read sets the flag and so rules out another attempt. A failure of the
    // UPDATE leaves it false, and the next attempt reads the metadata again before writing.
    if (!r) co_return std::unexpected(AttemptFailure{std::move(r).error(), !*no_retry});
    co_return AttemptResult{};
  };
  auto written = co_await detail::retry_when_busy(attempt);
  if (!written) co_return fail(std::move(written).error());
  // Reached only after a successful write, so listeners are not told of a state that was not
  // stored. Progress, token and cost events are sent only for the values this call was given.
  if (app_) {
    events::emit_job_response_appended(*app_, events::JobResponseAppendedEvent{job_id, session_id, "", length});
    if (progress)
      events::emit_job_stream_progress(*app_, events::JobStreamProgressEvent{job_id, session_id, progress, length, now});
    if (usage) {
      // Cache counts of zero are sent as absent, matching the columns that the statement left
      // alone.
      events::emit_job_tokens_updated(
          *app_, events::JobTokensUpdatedEvent{job_id, session_id, usage->prompt_tokens, usage->completion_tokens,
                                               positive32(usage->cache_read_tokens),
                                               positive32(usage->cache_write_tokens)});
      if (usage->cost)
        events::emit_job_cost_updated(*app_, events::JobCostUpdatedEvent{job_id, session_id, *usage->cost, false});
    }
  }
  logger()->debug("Updated job {} stream state: response_len={}, progress={}", job_id, length,
                  progress ? fmt::format("Some({})", json::float_text(*progress)) : std::string("None"));
  co_return Status{};
}

}  // namespace vantrel::jobs
