/*
 * Reads rows of background_jobs into BackgroundJob values and writes the status changes of a job's
 * life. Writes run through write_retrying, which yields the number of rows changed. A row that is
 * already canceled is left alone by the other status writes, so a count of 0 is an ordinary answer
 * and not an error. After a write that changed a row, listeners are told through events if an app
 * handle is present; the events carry the session id, which is read from the row. When reading, a
 * bad required column fails the row, while a bad optional one is taken as absent.
 */
#include "jobs/background_job_repository.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "events/job_events.hpp"
#include "jobs/job_metadata.hpp"
#include "jobs/job_sql.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::jobs {

namespace json = runtime::json;
using detail::opt_param;
using detail::SqlParams;
using models::JobStatus;

namespace {

const log::Logger* logger() { return log::get("app::jobs::background_job_repository"); }

// An absolute tolerance: 0.1 + 0.2 against 0.3 passes, but from 2 upwards neighbouring doubles lie
// further apart than this, so there only equal costs agree.
constexpr double kCostEpsilon = 2.220446049250313e-16;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// A column of the current row, or nullptr-like failure text.
struct ColumnRead {
  // Empty exactly when the lookup failed, and then the error text is set.
  std::optional<SQLite::Column> column;
  std::string error;
};

// SQLiteCpp throws for an unknown column name; the exception becomes a value here so that the
// readers below can decide whether it matters. The column refers to the statement's current row,
// so it must be read before the next step or reset.
ColumnRead column(SQLite::Statement& row, const char* name) {
  try {
    return {row.getColumn(row.getColumnIndex(name)), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, fmt::format("no column found for name: {}", name)};
  }
}

// SQLite types values and not columns, so a text column can hold a number, and getString would
// silently convert it. The type is therefore checked first, also because SQLite leaves it
// undefined after a conversion. Missing column, null and wrong type each get their own message.
Result<std::string> required_text(SQLite::Statement& row, const char* name) {
  auto c = column(row, name);
  if (!c.column) return fail(AppError::SqlError(c.error));
  int type = c.column->getType();
  if (type == SQLITE_NULL)
    return fail(AppError::SqlError(fmt::format("error occurred while decoding column \"{}\": unexpected null", name)));
  if (type != SQLITE_TEXT)
    return fail(AppError::SqlError(fmt::format(
        "error occurred while decoding column \"{}\": mismatched types; expected TEXT, found {}", name, type_name(type))));
  return c.column->getString();
}

// The integer counterpart of required_text: a stored 1.5 is refused, where getInt64 alone would
// give 1.
Result<std::int64_t> required_int(SQLite::Statement& row, const char* name) {
  auto c = column(row, name);
  if (!c.column) return fail(AppError::SqlError(c.error));
  int type = c.column->getType();
  if (type == SQLITE_NULL)
    return fail(AppError::SqlError(fmt::format("error occurred while decoding column \"{}\": unexpected null", name)));
  if (type != SQLITE_INTEGER)
    return fail(AppError::SqlError(fmt::format(
        "error occurred while decoding column \"{}\": mismatched types; expected INTEGER, found {}", name,
        type_name(type))));
  return static_cast<std::int64_t>(c.column->getInt64());
}

// A missing column, a null and a value of another type all read as none, without a log entry, so
// an odd optional value does not make the row unreadable.
std::optional<std::string> optional_text(SQLite::Statement& row, const char* name) {
  auto c = column(row, name);
  if (!c.column || c.column->getType() != SQLITE_TEXT) return std::nullopt;
  return c.column->getString();
}

std::optional<std::int64_t> optional_int(SQLite::Statement& row, const char* name) {
  auto c = column(row, name);
  if (!c.column || c.column->getType() != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(c.column->getInt64());
}

// Keeps the low 32 bits and does not clamp: 4,294,967,297 reads as 1. Values that fit 32 bits,
// negative ones included, come through unchanged.
std::optional<std::int32_t> optional_int32(SQLite::Statement& row, const char* name) {
  auto v = optional_int(row, name);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

// Integers are accepted as well, because a whole cost such as 2 may be stored as INTEGER; it reads
// as 2.0.
std::optional<double> optional_real(SQLite::Statement& row, const char* name) {
  auto c = column(row, name);
  if (!c.column) return std::nullopt;
  int type = c.column->getType();
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return c.column->getDouble();
}

// The same cut to the low 32 bits as in optional_int32, for the cache counts that the finalized
// event carries.
std::optional<std::int32_t> cut32(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

// Each step that fails, from absent metadata to details that do not parse, gives none, so damaged
// metadata cannot keep a job from being loaded.
std::optional<models::ErrorDetails> error_details_of(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  auto parsed = json::parse(*metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("errorDetails");
  if (it == parsed->end()) return std::nullopt;
  auto details = models::ErrorDetails::from_json(*it);
  if (!details) return std::nullopt;
  return std::move(*details);
}

// A cost that is absent or not finite is unknown.
std::optional<double> known_cost(const std::optional<double>& cost, const std::string& job_id) {
  // NaN and both infinities are turned away here. A cost of 0 is finite and stays known, so it is
  // stored and announced like any other.
  if (cost && !std::isfinite(*cost)) {
    logger()->warn("Cost of job {} is not a finite number; it is left unknown", job_id);
    return std::nullopt;
  }
  return cost;
}

// Metadata text that is not JSON is not written (the table's JSON indexes would refuse the row).
std::optional<std::string> writable_metadata(std::optional<std::string> metadata, const std::string& job_id) {
  // None makes the caller leave the metadata column out of its UPDATE, so the status, tokens and
  // cost are still written.
  if (metadata && !is_json_text(*metadata)) {
    logger()->warn("Metadata for job {} is not valid JSON; the stored metadata is kept", job_id);
    return std::nullopt;
  }
  return metadata;
}

// Only warns: the cost passed as parameter is the one that gets stored, whatever the metadata
// says. The format is resolved at run time, so the compiler does not check that it takes a job id
// and two numbers in this order.
void check_cost(const std::optional<std::string>& metadata, const std::optional<double>& cost,
                std::string_view warning_format, const std::string& job_id) {
  if (!metadata || !cost) return;
  auto stored = metadata_task_cost(*metadata);
  if (stored && std::fabs(*cost - *stored) > kCostEpsilon)
    logger()->warn(fmt::runtime(warning_format), job_id, *cost, *stored);
}

// One write, tried again while the database is locked or busy; the number of rows it changed.
template <typename F>
runtime::Task<Result<int>> write_retrying(db_utils::DbPoolPtr pool, std::string prefix, F work) {
  // Shared because the attempt is copied into a std::function and may run several times; each run
  // writes to the same counter, and the last successful one is returned.
  auto changed = std::make_shared<int>(0);
  std::function<runtime::Task<detail::AttemptResult>()> attempt =
      [pool, prefix, work, changed]() -> runtime::Task<detail::AttemptResult> {
    // Each attempt runs a copy, since run_db takes the work by move and a retry needs it intact.
    // The work must therefore be copyable and fit to run again from the start.
    auto once = work;
    auto r = co_await detail::run_db<int>(*pool, prefix, std::move(once));
    if (!r) co_return std::unexpected(detail::AttemptFailure{std::move(r).error(), true});
    *changed = *r;
    co_return detail::AttemptResult{};
  };
  auto written = co_await detail::retry_when_busy(std::move(attempt));
  if (!written) co_return fail(std::move(written).error());
  co_return *changed;
}

}  // namespace

// The app handle is optional: without it the reads and writes work the same, but no events are
// sent.
BackgroundJobRepository::BackgroundJobRepository(std::optional<framework::AppHandle> app, db_utils::DbPoolPtr pool)
    : app_(std::move(app)), pool_(std::move(pool)) {}

Result<BackgroundJob> BackgroundJobRepository::row_to_job(SQLite::Statement& row) {
  BackgroundJob job;
  // The required columns are read first and the first bad one ends the conversion with its error,
  // so a half-filled job is never returned.
  auto id = required_text(row, "id");
  if (!id) return fail(std::move(id).error());
  auto session_id = required_text(row, "session_id");
  if (!session_id) return fail(std::move(session_id).error());
  auto task_type = required_text(row, "task_type");
  if (!task_type) return fail(std::move(task_type).error());
  auto status = required_text(row, "status");
  if (!status) return fail(std::move(status).error());
  auto prompt = required_text(row, "prompt");
  if (!prompt) return fail(std::move(prompt).error());
  auto created_at = required_int(row, "created_at");
  if (!created_at) return fail(std::move(created_at).error());
  job.id = std::move(*id);
  job.session_id = std::move(*session_id);
  job.task_type = std::move(*task_type);
  job.status = std::move(*status);
  // An unknown status is kept as text and merely logged, so such a row can still be loaded and
  // shown.
  if (!models::job_status_from_str(job.status))
    logger()->debug("Job {} has a status that is not a job status: {}", job.id, job.status);
  job.prompt = std::move(*prompt);
  job.created_at = *created_at;
  job.response = optional_text(row, "response");
  job.error_message = optional_text(row, "error_message");
  job.tokens_sent = optional_int32(row, "tokens_sent");
  job.tokens_received = optional_int32(row, "tokens_received");
  job.cache_write_tokens = optional_int(row, "cache_write_tokens");
  job.cache_read_tokens = optional_int(row, "cache_read_tokens");
  job.model_used = optional_text(row, "model_used");
  job.metadata = optional_text(row, "metadata");
  job.system_prompt_template = optional_text(row, "system_prompt_template");
  job.updated_at = optional_int(row, "updated_at");
  job.start_time = optional_int(row, "start_time");
  job.end_time = optional_int(row, "end_time");
  job.actual_cost = optional_real(row, "actual_cost");
  // SQLite has no boolean type, so any integer other than 0 counts as true. A null stays none,
  // which is distinct from false.
  if (auto finalized = optional_int(row, "is_finalized")) job.is_finalized = *finalized != 0;
  // There is no column for this: it is taken out of the metadata text, so job.metadata has to be
  // filled before.
  job.error_details = error_details_of(job.metadata);
  return job;
}

runtime::Task<Result<std::optional<BackgroundJob>>> BackgroundJobRepository::get_job_by_id(std::string job_id) const {
  auto work = [job_id](SQLite::Database& db) -> Result<std::optional<BackgroundJob>> {
        SQLite::Statement q(db, "SELECT * FROM background_jobs WHERE id = $1");
        detail::bind_params(q, {job_id});
        // A missing row is a success with an empty optional. Callers therefore test twice: the
        // result for a database error, then its value for a job that does not exist.
        if (!q.executeStep()) return std::optional<BackgroundJob>();
        auto job = row_to_job(q);
        if (!job) return fail(std::move(job).error());
        return std::optional<BackgroundJob>(std::move(*job));
      };
  co_return co_await detail::run_db<std::optional<BackgroundJob>>(*pool_, "Failed to fetch job: ", std::move(work));
}

runtime::Task<Result<std::vector<BackgroundJob>>> BackgroundJobRepository::get_active_jobs() const {
  // The sort key repeats the rule of created_at_millis in SQL, so its limit must stay equal to
  // kSecondsCreatedAtBelow. A row holding 1,700,000,000 sorts as 1,700,000,000,000; unscaled it
  // would come before all rows in milliseconds. Equal times are ordered by rowid.
  auto work2 = [](SQLite::Database& db) -> Result<std::vector<BackgroundJob>> {
        // created_at is milliseconds, but rows that took the schema's default hold seconds.
        SQLite::Statement q(db,
                            "SELECT * FROM background_jobs\n"
                            "WHERE status IN ($1, $2)\n"
                            "ORDER BY CASE WHEN created_at >= 0 AND created_at < 100000000000\n"
                            "              THEN created_at * 1000 ELSE created_at END ASC, rowid ASC");
        detail::bind_params(q, {std::string(to_string(JobStatus::Queued)), std::string(to_string(JobStatus::Running))});
        std::vector<BackgroundJob> jobs;
        while (q.executeStep()) {
          auto job = row_to_job(q);
          // One unreadable row fails the whole list; it is not skipped.
          if (!job) return fail(std::move(job).error());
          jobs.push_back(std::move(*job));
        }
        return jobs;
      };
  co_return co_await detail::run_db<std::vector<BackgroundJob>>(*pool_, "Failed to fetch active jobs: ", std::move(work2));
}

runtime::Task<void> BackgroundJobRepository::announce_status(const std::string& job_id, std::string status,
                                                             std::optional<std::int64_t> start_time,
                                                             std::optional<std::int64_t> end_time,
                                                             std::optional<std::string> sub_status_message) const {
  // The write is already done when this runs, so a failed lookup or a vanished row drops the event
  // and is not reported. The status sent is the one the caller wrote, not the one read back, which
  // another writer may have changed since.
  if (!app_) co_return;
  auto job = co_await get_job_by_id(job_id);
  if (!job || !*job) co_return;
  events::emit_job_status_changed(*app_, events::JobStatusChangedEvent{job_id, (*job)->session_id, std::move(status),
                                                                      start_time, end_time,
                                                                      std::move(sub_status_message)});
}

// The status writes leave a canceled row alone: a job the user canceled is never moved back into
// the work (nor its cancellation overwritten by a later outcome).
runtime::Task<Result<int>> BackgroundJobRepository::update_job_status(std::string job_id, JobStatus status,
                                                                      std::optional<std::string> message) const {
  const std::int64_t now = detail::now_millis();
  const std::string status_text(to_string(status));
  std::string sql;
  SqlParams params;
  // Without a message the stored error_message is left as it is and not cleared. Each branch pairs
  // its SQL with its own parameters, whose order must follow the placeholder numbers.
  if (message) {
    sql = "UPDATE background_jobs SET status = $1, updated_at = $2, error_message = $3 WHERE id = $4 "
          "AND status <> 'canceled'";
    params = detail::params_of(status_text, now, *message, job_id);
  } else {
    sql = "UPDATE background_jobs SET status = $1, updated_at = $2 WHERE id = $3 AND status <> 'canceled'";
    params = detail::params_of(status_text, now, job_id);
  }
  // The closure holds copies of the text and the parameters, because it may be run again for a
  // retry.
  auto work3 = [sql, params](SQLite::Database& db) -> Result<int> {
                                          return detail::execute(db, sql, params);
                                        };
  auto r = co_await write_retrying(pool_, "Failed to update job status: ", std::move(work3));
  if (!r) co_return fail(std::move(r).error());
  // Zero stands for two cases that this UPDATE cannot tell apart. No event goes out, as nothing
  // changed.
  if (*r == 0) {
    logger()->debug("Job {} was not set to {}: its row is canceled or missing", job_id, status_text);
    co_return 0;
  }
  co_await announce_status(job_id, status_text, std::nullopt, std::nullopt, std::move(message));
  co_return *r;
}

runtime::Task<Result<int>> BackgroundJobRepository::mark_job_running(std::string job_id) const {
  const std::int64_t now = detail::now_millis();
  // The time is given twice, for updated_at and start_time. The UPDATE also clears error_message,
  // so a job that runs again no longer shows the text of an earlier failure.
  SqlParams params = detail::params_of(std::string(to_string(JobStatus::Running)), now, now, job_id);
  auto work4 = [params](SQLite::Database& db) -> Result<int> {
        return detail::execute(
            db,
            "UPDATE background_jobs SET status = $1, updated_at = $2, start_time = $3, error_message = NULL WHERE id = $4 "
            "AND status <> 'canceled'",
            params);
      };
  auto r = co_await write_retrying(pool_, "Failed to mark job as running: ", std::move(work4));
  if (!r) co_return fail(std::move(r).error());
  if (*r == 0) {
    logger()->debug("Job {} was not marked running: its row is canceled or missing", job_id);
    co_return 0;
  }
  co_await announce_status(job_id, "running", now, std::nullopt, std::nullopt);
  co_return *r;
}

runtime::Task<Result<int>> BackgroundJobRepository::update_job_status_with_metadata(
    std::string job_id, JobStatus status, std::optional<std::string> sub_status_message, std::string metadata) const {
  // Bad metadata is an error here, unlike in the completion and failure writes, which drop it and
  // go on: this call replaces the whole metadata, so there is nothing sensible to write without
  // it.
  if (!is_json_text(metadata))
    co_return fail(AppError::ValidationError(fmt::format("Metadata for job {} is not valid JSON", job_id)));
  const std::int64_t now = detail::now_millis();
  const std::string status_text(to_string(status));
  SqlParams params = detail::params_of(status_text, now, metadata, job_id);
  auto work5 = [params](SQLite::Database& db) -> Result<int> {
        return detail::execute(
            db, "UPDATE background_jobs SET status = $1, updated_at = $2, metadata = $3 WHERE id = $4 AND status <> 'canceled'",
            params);
      };
  auto r = co_await write_retrying(pool_, "Failed to update job status with metadata: ", std::move(work5));
  if (!r) co_return fail(std::move(r).error());
  if (*r == 0) co_return 0;
  // The sub-status message travels in the event alone; it is not stored in the row.
  co_await announce_status(job_id, status_text, std::nullopt, std::nullopt, std::move(sub_status_message));
  co_return *r;
}

runtime::Task<Result<int>> BackgroundJobRepository::update_job_status_with_transformed_metadata(
    std::string job_id, JobStatus status, std::optional<std::string> sub_status_message,
    MetadataTransform transform) const {
  const std::int64_t now = detail::now_millis();
  const std::string status_text(to_string(status));
  const std::string prefix = "Failed to update job status with metadata: ";
  // Reads, transforms and writes in one transaction, so no other writer can change the metadata
  // between the read and the update. A retry calls the transform again with freshly read text, so
  // it should have no effects beyond its return value.
  auto work6 = [=, transform = std::move(transform)](SQLite::Database& db) -> Result<int> {
        return detail::in_transaction<int>(db, {prefix, prefix}, [&](SQLite::Database& tx) -> Result<int> {
          SQLite::Statement q(tx, "SELECT metadata, status FROM background_jobs WHERE id = $1");
          detail::bind_params(q, {job_id});
          // A missing job is an error here, unlike in the plain status writes. That is why a count
          // of 0 further down can be logged as a canceled job.
          if (!q.executeStep()) return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
          // Checked under the write lock: a cancellation that came first stays.
          if (q.getColumn(1).getType() == SQLITE_TEXT && q.getColumn(1).getString() == "canceled") return 0;
          // Stays empty when the column is null, so the transform has to cope with a job that has
          // no metadata yet.
          std::optional<std::string> stored;
          if (q.getColumn(0).getType() == SQLITE_TEXT) stored = q.getColumn(0).getString();
          // Ends the SELECT before the same row is updated. Both texts have been copied out by
          // now, so nothing refers to the statement's row any more.
          q.reset();
          auto next = transform(stored);
          // A refusal by the transform leaves the row untouched: neither the status nor the
          // metadata is written.
          if (!next) return fail(std::move(next).error());
          if (!is_json_text(*next))
            return fail(AppError::ValidationError(fmt::format("Metadata for job {} is not valid JSON", job_id)));
          // Needs no condition on the status, since the canceled check above ran in the same
          // transaction.
          return detail::execute(tx, "UPDATE background_jobs SET status = $1, updated_at = $2, metadata = $3 WHERE id = $4",
                                 {status_text, now, *next, job_id});
        });
      };
  auto r = co_await write_retrying(pool_, prefix, std::move(work6));
  if (!r) co_return fail(std::move(r).error());
  if (*r == 0) {
    logger()->info("Job {} is canceled; it keeps its status", job_id);
    co_return 0;
  }
  co_await announce_status(job_id, status_text, std::nullopt, std::nullopt, std::move(sub_status_message));
  co_return *r;
}

runtime::Task<Status> BackgroundJobRepository::mark_job_completed(std::string job_id, JobCompletion c) const {
  const std::int64_t now = detail::now_millis();
  // The two ways exclude each other: a merge builds its result from the stored text, so metadata
  // given as well would be lost without notice.
  if (c.metadata && c.merge_metadata)
    co_return fail(AppError::ValidationError(
        fmt::format("Completion of job {} gives both metadata to store and metadata to merge", job_id)));
  const std::optional<double> cost = known_cost(c.actual_cost, job_id);
  if (cost)
    logger()->info("Marking job {} as completed with cost: ${:.6f}", job_id, *cost);
  else
    logger()->debug("Marking job {} as completed without cost", job_id);
  std::optional<std::string> given_metadata = writable_metadata(std::move(c.metadata), job_id);
  std::optional<nlohmann::json> merge;
  if (c.merge_metadata) merge = c.merge_metadata->get();

  // Runs as a transaction because a merge reads the stored metadata before the update. The SQL is
  // built inside, so a retry merges with what the row holds at that moment and not with an older
  // text.
  auto work7 = [=](SQLite::Database& db) -> Result<int> {
        return detail::in_transaction<int>(
            db, {"Failed to mark job as completed: ", "Failed to mark job as completed: "},
            [&](SQLite::Database& tx) -> Result<int> {
              std::optional<std::string> metadata = given_metadata;
              if (merge) {
                SQLite::Statement q(tx, "SELECT metadata FROM background_jobs WHERE id = $1");
                detail::bind_params(q, {job_id});
                std::optional<std::string> stored;
                // A missing row and a null column both leave this empty. For a missing row the
                // merge then has no effect, because the UPDATE matches nothing.
                if (q.executeStep() && q.getColumn(0).getType() == SQLITE_TEXT) stored = q.getColumn(0).getString();
                q.reset();
                metadata = merge_result_metadata(stored, merge);
              }
              // Placed after the merge so that the cost is compared with the metadata that will
              // really be stored.
              check_cost(metadata, cost, "Cost mismatch in job {}: parameter=${:.6f}, metadata=${:.6f}", job_id);

              std::string sql = "UPDATE background_jobs SET status = $1, response = $2, updated_at = $3, end_time = $4";
              // The flag is set along with a known cost. Without one it is not touched, so the job
              // does not count as finalized through this write.
              if (cost) sql += ", is_finalized = true";
              SqlParams params = detail::params_of(std::string(to_string(JobStatus::Completed)), c.response, now, now);
              // The value is appended first, so the new size is the number of its placeholder.
              // Four parameters are fixed, so with metadata and tokens_sent given these become $5
              // and $6, and the job id becomes $7. Columns without a value are left out and keep
              // what is stored.
              auto add = [&](std::string_view column, detail::SqlParam value) {
                params.push_back(std::move(value));
                sql += fmt::format(", {} = ${}", column, params.size());
              };
              if (metadata) add("metadata", *metadata);
              if (c.tokens_sent) add("tokens_sent", opt_param(c.tokens_sent));
              if (c.tokens_received) add("tokens_received", opt_param(c.tokens_received));
              if (c.model_used) add("model_used", *c.model_used);
              if (c.system_prompt_template) add("system_prompt_template", *c.system_prompt_template);
              if (cost) add("actual_cost", *cost);
              if (c.cache_write_tokens) add("cache_write_tokens", opt_param(c.cache_write_tokens));
              if (c.cache_read_tokens) add("cache_read_tokens", opt_param(c.cache_read_tokens));
              // The id goes in last, because the WHERE clause takes its number from the final
              // size.
              params.push_back(job_id);
              // A job the user canceled keeps its cancellation.
              sql += fmt::format(" WHERE id = ${} AND status <> 'canceled'", params.size());
              return detail::execute(tx, sql, params);
            });
      };
  auto r = co_await write_retrying(pool_, "Failed to mark job as completed: ", std::move(work7));
  if (!r) co_return fail(std::move(r).error());
  // A canceled or missing job does not make the completion an error: the caller gets success, but
  // no event is sent.
  if (*r == 0) {
    logger()->warn("No rows affected when marking job {} as completed", job_id);
    co_return Status{};
  }
  logger()->debug("Successfully marked job {} as completed", job_id);
  if (cost) logger()->debug("Cost ${:.6f} stored in database for job {}", *cost, job_id);
  if (!app_) co_return Status{};
  auto job = co_await get_job_by_id(job_id);
  // The completion is already stored, so a failed lookup costs the events and does not turn the
  // success into an error.
  if (!job || !*job) co_return Status{};
  const std::string session_id = (*job)->session_id;
  events::emit_job_status_changed(*app_, events::JobStatusChangedEvent{job_id, session_id, "completed", std::nullopt,
                                                                      now, std::nullopt});
  // A second event, after the status change, sent only with a known cost, since it reports the
  // amount.
  if (cost)
    events::emit_job_finalized(*app_, events::JobFinalizedEvent{job_id, session_id, "completed", c.response, *cost,
                                                               c.tokens_sent, c.tokens_received,
                                                               cut32(c.cache_read_tokens), cut32(c.cache_write_tokens)});
  co_return Status{};
}

runtime::Task<Status> BackgroundJobRepository::mark_job_canceled(std::string job_id, std::string reason) const {
  const std::int64_t now = detail::now_millis();
  logger()->info("Marking job {} as canceled without cost, reason: {}", job_id, reason);
  SqlParams params = detail::params_of(std::string(to_string(JobStatus::Canceled)), reason, now, now, job_id);
  // This UPDATE has no condition on the status: a cancellation overrides whatever the row holds,
  // and a repeated one replaces the reason and the end time. The other writes then find the row
  // canceled and leave it alone.
  auto work8 = [params](SQLite::Database& db) -> Result<int> {
                                          return detail::execute(db,
                                                                 "UPDATE background_jobs\n"
                                                                 "SET status = $1,\n"
                                                                 "    error_message = $2,\n"
                                                                 "    updated_at = $3,\n"
                                                                 "    end_time = $4\n"
                                                                 "WHERE id = $5",
                                                                 params);
                                        };
  auto r = co_await write_retrying(pool_, "Failed to mark job as canceled: ", std::move(work8));
  if (!r) co_return fail(std::move(r).error());
  // Without a status condition, 0 can only mean that there is no such row.
  if (*r == 0) {
    logger()->warn("No rows affected when marking job {} as canceled", job_id);
    co_return Status{};
  }
  logger()->debug("Successfully marked job {} as canceled", job_id);
  // The row is read whether or not there is an app handle, and here a failed or empty lookup is
  // returned as an error, unlike after a completion.
  auto job = co_await get_job_by_id(job_id);
  if (!job) co_return fail(std::move(job).error());
  if (!*job) co_return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
  if (app_)
    events::emit_job_status_changed(*app_, events::JobStatusChangedEvent{job_id, (*job)->session_id, "canceled",
                                                                        std::nullopt, now, reason});
  co_return Status{};
}

runtime::Task<Status> BackgroundJobRepository::mark_job_failed(std::string job_id, JobFailure f) const {
  const std::int64_t now = detail::now_millis();
  // The row is read before the write, so an unknown job is reported as NotFoundError and not as a
  // count of 0, and the session id is at hand for the events. A cancellation that arrives between
  // this read and the write is caught by the WHERE clause.
  auto job = co_await get_job_by_id(job_id);
  if (!job) co_return fail(std::move(job).error());
  if (!*job) co_return fail(AppError::NotFoundError(fmt::format("Job {} not found", job_id)));
  const std::string session_id = (*job)->session_id;
  const std::optional<double> cost = known_cost(f.actual_cost, job_id);
  if (cost)
    logger()->info("Marking job {} as failed with partial cost: ${:.6f}, error: {}", job_id, *cost, f.error_message);
  else
    logger()->info("Marking job {} as failed without cost, error: {}", job_id, f.error_message);
  std::optional<std::string> metadata = writable_metadata(std::move(f.metadata), job_id);
  check_cost(metadata, cost, "Cost mismatch in failed job {}: parameter=${:.6f}, metadata=${:.6f}", job_id);

  std::string sql = "UPDATE background_jobs SET status = $1, error_message = $2, updated_at = $3, end_time = $4";
  SqlParams params = detail::params_of(std::string(to_string(JobStatus::Failed)), f.error_message, now, now);
  // Numbers the placeholders as in mark_job_completed: with metadata and a cost these are $5 and
  // $6, and the job id is $7.
  auto add = [&](std::string_view column, detail::SqlParam value) {
    params.push_back(std::move(value));
    sql += fmt::format(", {} = ${}", column, params.size());
  };
  if (metadata) add("metadata", *metadata);
  if (f.tokens_sent) add("tokens_sent", opt_param(f.tokens_sent));
  if (f.tokens_received) add("tokens_received", opt_param(f.tokens_received));
  if (f.model_used) add("model_used", *f.model_used);
  // The cost spent before the failure is stored, but is_finalized is not part of this UPDATE.
  if (cost) add("actual_cost", *cost);
  params.push_back(job_id);
  // A job the user canceled keeps its cancellation.
  sql += fmt::format(" WHERE id = ${} AND status <> 'canceled'", params.size());

  // The statement is complete before the first attempt and reads nothing from the row, so unlike
  // the completion it needs no transaction, and a retry repeats it unchanged.
  auto work9 = [sql, params](SQLite::Database& db) -> Result<int> {
                                          return detail::execute(db, sql, params);
                                        };
  auto r = co_await write_retrying(pool_, "Failed to mark job as failed: ", std::move(work9));
  if (!r) co_return fail(std::move(r).error());
  // The job existed a moment ago, so the usual cause is a cancellation that came first. It stands,
  // and the caller gets success without an event.
  if (*r == 0) {
    logger()->warn("No rows affected when marking job {} as failed", job_id);
    co_return Status{};
  }
  logger()->debug("Successfully marked job {} as failed", job_id);
  if (cost) logger()->debug("Partial cost ${:.6f} stored in database for failed job {}", *cost, job_id);
  if (!app_) co_return Status{};
  events::emit_job_status_changed(*app_, events::JobStatusChangedEvent{job_id, session_id, "failed", std::nullopt, now,
                                                                      f.error_message});
  // As after a completion, the finalized event follows the status event and needs a known cost. It
  // carries no response and no cache counts.
  if (cost)
    events::emit_job_finalized(*app_, events::JobFinalizedEvent{job_id, session_id, "failed", std::nullopt, *cost,
                                                               f.tokens_sent, f.tokens_received, std::nullopt,
                                                               std::nullopt});
  co_return Status{};
}

}  // namespace vantrel::jobs
