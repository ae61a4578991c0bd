#pragma once
// SessionCache: every stored session in memory, written back when changed. The critical start
// loads it and starts a 680 ms write-back loop; the close-time clean-up runs one more pass.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_utils/session_repository.hpp"
#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "models/session.hpp"
#include "runtime/interval.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::services {

struct CachedSession {
  models::Session session;
  std::uint64_t rev = 0;          // raised by every change
  bool dirty = false;             // the copy differs from its row
  bool flush_requested = false;   // written at the next pass as well
  std::int64_t last_flush_ms = 0; // load time, then the start of the pass that last wrote it
  bool due() const noexcept { return dirty || flush_requested; }
};

class SessionCache {
 public:
  SessionCache();

  // Loads every decodable session (rows that do not decode are skipped and logged).
  runtime::Task<Status> initialize_from_db(framework::AppHandle app);
  runtime::Task<Status> initialize_from_repository(db_utils::SessionRepositoryPtr repository);

  // One write-back pass over the due entries; always succeeds (a failed write is logged and the
  // entry stays due). A written entry takes over the stored lists and updated_at, so the next
  // merge compares like with like.
  runtime::Task<Status> flush_dirty_to_db(framework::AppHandle app);
  runtime::Task<Status> flush_with(db_utils::SessionRepositoryPtr repository);

  // Reading and changing entries. `edit` runs under the write lock; it raises the revision and
  // marks the entry dirty. False when no entry has that id.
  runtime::Task<std::optional<models::Session>> get(std::string id);
  runtime::Task<bool> update(std::string id, std::function<void(models::Session&)> edit);
  runtime::Task<bool> request_flush(std::string id);
  runtime::Task<std::optional<CachedSession>> entry(std::string id);
  runtime::Task<std::size_t> size();

  // Returns once some entry is due: at once when one is, otherwise at the next update or
  // request_flush. Honours cancellation. The write-back loop waits here, so an idle cache runs
  // no timer.
  runtime::Task<void> wait_until_due();

 private:
  struct ChangeSignal;
  void signal_change();

  runtime::AsyncRwLock lock_;
  std::unordered_map<std::string, CachedSession> entries_;
  std::shared_ptr<ChangeSignal> changes_;
};

using SessionCachePtr = std::shared_ptr<SessionCache>;

// The critical start's step: fills the registered SessionCache from the registered
// SessionRepository, starts the 680 ms write-back loop (a pass, then a wait until an entry is
// due, so a change is written within 680 ms and an idle cache wakes nobody) and returns its handle (the loop runs
// until the process ends; the handle lets tests stop it).
runtime::Task<Result<runtime::IntervalHandle>> initialize_session_cache(framework::AppHandle app);

// The close-time pass: logs "SessionCache flushed on shutdown" or "Error flushing SessionCache: {}".
runtime::Task<void> flush_session_cache_on_shutdown(framework::AppHandle app);

}  // namespace vantrel::services
