#pragma once
// The terminal_sessions table: captured output appended under a size cap, the end of a session,
// and the recent sessions that can be restored at start.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db_utils/pool.hpp"
#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::db_utils {

// A stored output_log keeps at most this many characters, the newest ones.
inline constexpr std::int64_t kTerminalOutputCapChars = 8'388'608;
// A stored end-of-session snapshot keeps at most this many bytes, the newest ones.
inline constexpr std::size_t kTerminalSnapshotCapBytes = 524'288;

struct RestorableSession {
  std::string session_id;
  std::optional<std::string> working_directory;
  std::optional<std::string> output_log;
  std::optional<std::int64_t> exit_code;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> ended_at;
};

// The tail of `text` of at most `max_bytes` bytes, starting at a character boundary.
std::string utf8_tail(std::string text, std::size_t max_bytes);

class TerminalRepository {
 public:
  explicit TerminalRepository(DbPoolPtr pool) : pool_(std::move(pool)) {}

  // Appends `chunk` to the session's output_log, keeping its newest kTerminalOutputCapChars
  // characters (a chunk as long as the cap or longer leaves only its own tail). `now` is Unix
  // seconds. No row with that id: nothing changes. Failures are SqlError.
  runtime::Task<Status> append_output(std::string session_id, std::string chunk, std::int64_t now) const;
  // Records the end: status "completed" for exit code 0, else "failed"; the snapshot is cut to
  // its newest kTerminalSnapshotCapBytes bytes; a missing working directory keeps the stored one.
  runtime::Task<Status> save_session_result(std::string session_id, std::int64_t ended_at,
                                            std::optional<std::int64_t> exit_code,
                                            std::optional<std::string> output_snapshot,
                                            std::optional<std::string> working_directory) const;
  // Sessions in status 'running' or 'completed' created after now - 86400, newest first.
  runtime::Task<Result<std::vector<RestorableSession>>> get_restorable_sessions(std::int64_t now) const;
  // Sets the status 'restored' (the restore at start takes the session over).
  runtime::Task<Status> mark_restored(std::string session_id, std::int64_t now) const;

  const DbPoolPtr& pool() const noexcept { return pool_; }

 private:
  DbPoolPtr pool_;
};

using TerminalRepositoryPtr = std::shared_ptr<TerminalRepository>;

}  // namespace vantrel::db_utils
