#pragma once
// TerminalManager: the registry of terminal sessions with their captured output, written into
// terminal_sessions.output_log by a 1 s flusher (at most once per 10 s per session, pausing 10,
// 20, 40, 60 s after failed writes), restored at start and closed at application exit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db_utils/terminal_repository.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::services {

// A running child process behind a terminal session.
class TerminalProcess {
 public:
  virtual ~TerminalProcess() = default;
  // Asks the process to stop.
  virtual Status kill() = 0;
  // Blocks up to `limit` for the exit; its code, or none when it did not exit in time.
  virtual std::optional<std::int64_t> wait_for(runtime::Duration limit) = 0;
};

struct TerminalState {
  struct Running {
    std::shared_ptr<TerminalProcess> process;
  };
  struct Exited {
    std::int64_t exit_code = 0;
  };
  struct Restored {
    std::optional<std::int64_t> stored_exit_code;  // kept from the row; not reported at close
  };
  std::variant<Restored, Exited, Running> value;
};

struct SessionHandle {
  std::mutex mu;  // guards the fields below; never held across a wait
  std::optional<std::string> working_directory;
  std::string output;  // every byte captured, in order
  TerminalState state;
  std::int64_t persisted_len = 0;  // bytes of `output` already stored
  std::int64_t last_persist_at = 0;
  std::int64_t next_attempt_at = 0;
  std::int64_t backoff_secs = 0;
  // Held by whoever writes output to the database, from reading persisted_len until it is
  // updated, so the flusher and the close-time clean-up never store the same bytes twice.
  runtime::AsyncMutex persist_lock;
};

using SessionHandlePtr = std::shared_ptr<SessionHandle>;

// What a session's persistence looks like (tests, diagnostics).
struct TerminalPersistState {
  std::size_t output_len = 0;
  std::int64_t persisted_len = 0;
  std::int64_t last_persist_at = 0;
  std::int64_t next_attempt_at = 0;
  std::int64_t backoff_secs = 0;
};

class TerminalManager : public std::enable_shared_from_this<TerminalManager> {
 public:
  TerminalManager(framework::AppHandle app, db_utils::TerminalRepositoryPtr repository);
  ~TerminalManager();

  // Starts the 1 s flusher once; later calls do nothing. The flusher runs until the process ends.
  static void start_periodic_flusher(const std::shared_ptr<TerminalManager>& self);
  // Re-registers the sessions of the last 24 h that were running or completed and marks them
  // 'restored'; their stored output is not written again.
  runtime::Task<Result<std::vector<std::string>>> restore_sessions();
  // At close: writes what is left, stops running processes (2 s each at most) and records each
  // session's end. The first failed end write stops it with that error.
  runtime::Task<Status> cleanup_all_sessions();

  // Adds captured output to a session (the feed of a terminal's reader). False for no session.
  bool record_output(std::string_view session_id, std::string_view bytes);
  SessionHandlePtr session(std::string_view id) const;
  std::vector<std::string> session_ids() const;
  std::optional<TerminalPersistState> persist_state(std::string_view id) const;

  // One flusher pass at the current wall time (the flusher's tick).
  runtime::Task<void> flush_once();

 private:
  runtime::Task<void> flush_session(std::string id, SessionHandlePtr handle);

  framework::AppHandle app_;
  db_utils::TerminalRepositoryPtr repository_;
  mutable std::mutex map_mu_;
  std::unordered_map<std::string, SessionHandlePtr> sessions_;
  std::atomic<bool> flusher_started_{false};
  runtime::IntervalHandle flusher_;
};

using TerminalManagerPtr = std::shared_ptr<TerminalManager>;

// The text of captured bytes: invalid UTF-8 becomes U+FFFD (one per maximal invalid part).
std::string utf8_lossy(std::string_view bytes);
// The length of the longest prefix that does not end inside an incomplete UTF-8 sequence.
std::size_t utf8_complete_prefix(std::string_view bytes);

// The critical start's terminal step: unless a TerminalManager is registered, builds one over a
// new TerminalRepository on the registered pool, starts its flusher, restores sessions (a failure
// is logged, never returned) and registers it.
runtime::Task<void> initialize_terminal_manager(framework::AppHandle app);

// The close-time half: logs "All terminal sessions cleaned up successfully" or
// "Error during terminal cleanup: {}".
runtime::Task<void> cleanup_terminal_sessions_on_shutdown(framework::AppHandle app);

}  // namespace vantrel::services
