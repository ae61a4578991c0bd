#pragma once
// The error log (error_logs): rows for errors reported to the page and the page's own reports,
// and the prune of old rows at start.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "error/serializable_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

struct ErrorLogEntry {
  std::string level = "ERROR";  // "ERROR", "WARN", "INFO" or "DEBUG" (the table refuses others)
  std::optional<std::string> error_type;
  std::string message;
  std::optional<std::string> context;
  std::optional<std::string> stack;
  std::optional<std::string> metadata;  // a JSON text
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
};

class ErrorLogRepository {
 public:
  explicit ErrorLogRepository(DbPoolPtr pool) : pool_(std::move(pool)) {}

  // One row; id and timestamp take their defaults. Failures are SqlError (the driver's text).
  runtime::Task<Status> insert_error(std::string level, std::optional<std::string> error_type, std::string message,
                                     std::optional<std::string> context, std::optional<std::string> stack,
                                     std::optional<std::string> metadata, std::optional<std::string> app_version,
                                     std::optional<std::string> platform) const;
  runtime::Task<Status> insert_error(ErrorLogEntry entry) const;

  // Deletes rows whose timestamp is older than now minus `days` days (a row exactly that old
  // stays); returns the number deleted. Failures are SqlError.
  runtime::Task<Result<std::int64_t>> prune_older_than_days(std::int64_t days) const;

  const DbPoolPtr& pool() const noexcept { return pool_; }

 private:
  DbPoolPtr pool_;
};

using ErrorLogRepositoryPtr = std::shared_ptr<const ErrorLogRepository>;

// The sink of the error path (error::set_error_log_writer): inserts each row through the
// repository that `lookup` returns at the time, and writes nothing while it returns none. A
// failed insert is dropped without a log line, so a failure while logging never leads to
// another row.
using ErrorLogLookup = std::function<ErrorLogRepositoryPtr()>;
error::ErrorLogWriter make_error_log_writer(ErrorLogLookup lookup);
// The same over one repository.
error::ErrorLogWriter make_error_log_writer(ErrorLogRepositoryPtr repository);

}  // namespace vantrel::db_utils
