/*
 * Writes rows to error_logs and deletes old ones, with each statement run as a work function on a
 * connection of the pool. The long insert_error overload packs its arguments into an ErrorLogEntry
 * and passes it to the short one, which binds the eight columns. make_error_log_writer turns a
 * repository lookup into a sink for single rows, so the error path can be wired up before a
 * repository exists.
 */
#include "db_utils/error_log_repository.hpp"

#include <SQLiteCpp/Statement.h>

namespace vantrel::db_utils {
namespace {

// None is stored as NULL, which keeps it apart from an empty string; bind with the index alone is
// SQLiteCpp's NULL form.
void bind_optional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);
}

}  // namespace

runtime::Task<Status> ErrorLogRepository::insert_error(std::string level, std::optional<std::string> error_type,
                                                       std::string message, std::optional<std::string> context,
                                                       std::optional<std::string> stack,
                                                       std::optional<std::string> metadata,
                                                       std::optional<std::string> app_version,
                                                       std::optional<std::string> platform) const {
  ErrorLogEntry entry{std::move(level), std::move(error_type), std::move(message), std::move(context),
                      std::move(stack),   std::move(metadata),   std::move(app_version), std::move(platform)};
  co_return co_await insert_error(std::move(entry));
}

runtime::Task<Status> ErrorLogRepository::insert_error(ErrorLogEntry entry) const {
  // Captures a copy of entry, so the work owns its strings wherever the pool runs it.
  auto work0 = [=](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "INSERT INTO error_logs\n"
                        "  (level, error_type, message, context, stack, metadata, app_version, platform)\n"
                        "VALUES\n"
                        "  (?,     ?,          ?,       ?,       ?,     ?,        ?,           ?)");
    q.bind(1, entry.level);
    bind_optional(q, 2, entry.error_type);
    q.bind(3, entry.message);
    bind_optional(q, 4, entry.context);
    bind_optional(q, 5, entry.stack);
    bind_optional(q, 6, entry.metadata);
    bind_optional(q, 7, entry.app_version);
    bind_optional(q, 8, entry.platform);
    q.exec();
    return {};
  };
  co_return co_await pool_->with_connection(std::move(work0));
}

runtime::Task<Result<std::int64_t>> ErrorLogRepository::prune_older_than_days(std::int64_t days) const {
  auto work1 = [days](SQLite::Database& db) -> Result<std::int64_t> {
    // strftime returns text, which the subtraction turns into a number. With days = 30 the cutoff
    // is now - 2592000, and a row stamped exactly there fails the < test and stays.
    SQLite::Statement q(db,
                        "DELETE FROM error_logs\n"
                        "  WHERE timestamp < strftime('%s','now') - (? * 86400)");
    q.bind(1, static_cast<std::int64_t>(days));
    return static_cast<std::int64_t>(q.exec());
  };
  co_return co_await pool_->with_connection(std::move(work1));
}

error::ErrorLogWriter make_error_log_writer(ErrorLogLookup lookup) {
  return [lookup = std::move(lookup)](error::ErrorLogRow row) -> runtime::Task<void> {
    // Asked again for each row, so a repository that turns up later is used without building a new
    // writer.
    ErrorLogRepositoryPtr repo = lookup ? lookup() : nullptr;
    if (!repo) co_return;
    (void)co_await repo->insert_error(std::move(row.level), std::move(row.error_type), std::move(row.message),
                                      std::move(row.context), std::move(row.stack), std::move(row.metadata),
                                      std::move(row.app_version), std::move(row.platform));
  };
}

error::ErrorLogWriter make_error_log_writer(ErrorLogRepositoryPtr repository) {
  // The captured pointer keeps the repository alive as long as the writer.
  return make_error_log_writer([repository] { return repository; });
}

}  // namespace vantrel::db_utils
