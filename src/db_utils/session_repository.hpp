#pragma once
// The sessions table: single reads for prompts and jobs, the full read for the session cache, and
// the cache's write-back, which merges the cached file lists with the stored ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "models/session.hpp"
#include "runtime/task.hpp"

namespace SQLite {
class Statement;
}

namespace vantrel::db_utils {

// What update_session stored: the merged lists (as the file-list writer keeps them: trimmed,
// sorted by bytes, without duplicates) and the row's new updated_at in Unix milliseconds.
struct SessionWriteResult {
  std::vector<std::string> included_files;
  std::vector<std::string> force_excluded_files;
  std::int64_t updated_at = 0;
};

class SessionRepository {
 public:
  explicit SessionRepository(DbPoolPtr pool) : pool_(std::move(pool)) {}

  // One row of "SELECT * FROM sessions" (SqlError for a column that must read and does not).
  static Result<models::Session> row_to_session(SQLite::Statement& row);

  // DatabaseError "Failed to fetch session: {}".
  runtime::Task<Result<std::optional<models::Session>>> get_session_by_id(std::string id) const;
  // Newest updated_at first. Rows that do not decode are left out with an error line.
  // DatabaseError "Failed to fetch sessions: {}".
  runtime::Task<Result<std::vector<models::Session>>> get_all_sessions() const;
  // Writes the session in one immediate transaction. When the stored row is newer than the
  // session's updated_at (both compared in milliseconds), the stored included files are kept
  // beside the session's; the session's exclusions always apply. `session` is not changed.
  runtime::Task<Result<SessionWriteResult>> update_session(models::Session session) const;

  const DbPoolPtr& pool() const noexcept { return pool_; }

 private:
  DbPoolPtr pool_;
};

using SessionRepositoryPtr = std::shared_ptr<SessionRepository>;

}  // namespace vantrel::db_utils
