/*
 * Holds sessions in memory and writes changed ones back through the repository. An edit raises the
 * entry's revision, marks it due and wakes the write-back loop, which copies the due entries,
 * writes them without holding the lock and then merges the stored result into the cache. The
 * revision tells whether an entry changed while its write was under way. lock_ guards the entries,
 * while the change signal has a mutex of its own, so waiting for work does not hold up readers.
 */
#include "services/session_cache.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace vantrel::services {
namespace {

using namespace std::chrono_literals;

const log::Logger* logger() { return log::get("app::services::session_cache"); }

// Milliseconds since the epoch; a clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_millis() {
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

Result<db_utils::SessionRepositoryPtr> repository_of(const framework::AppHandle& app) {
  auto repo = app.try_state<db_utils::SessionRepository>();
  if (!repo) return fail(AppError::InitializationError("SessionRepository is not registered"));
  return repo;
}

// A copy of a due entry together with the revision it had, so that the database write can run
// after the lock is released.
struct Snapshot {
  std::string id;
  models::Session session;
  std::uint64_t rev = 0;
};

}  // namespace

// Counts the changes that made an entry due; waiters are woken by the next one.
struct SessionCache::ChangeSignal {
  std::mutex mutex;
  std::uint64_t changes = 0;
  std::vector<runtime::detail::WaitNodePtr> waiters;
};

SessionCache::SessionCache() : changes_(std::make_shared<ChangeSignal>()) {}

// Takes the whole waiter list under the mutex and wakes the nodes after releasing it, so a woken
// task does not run into a mutex still held here.
void SessionCache::signal_change() {
  std::vector<runtime::detail::WaitNodePtr> woken;
  {
    std::lock_guard lock(changes_->mutex);
    ++changes_->changes;
    woken.swap(changes_->waiters);
  }
  for (const auto& node : woken) runtime::detail::wake(node);
}

runtime::Task<void> SessionCache::wait_until_due() {
  // The counter has to be read before the entries are scanned. If it is 4 here and an update
  // raises it to 5 after the scan, enqueue sees the difference and refuses to wait; read after the
  // scan, that update would go unnoticed.
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(changes_->mutex);
    seen = changes_->changes;
  }
  {
    auto guard = co_await lock_.read();
    for (const auto& [id, entry] : entries_)
      if (entry.due()) co_return;
  }
  // A change after `seen` was read ends the wait at once.
  std::shared_ptr<ChangeSignal> signal = changes_;
  // Comparison and insertion share one lock, so no change can slip in between them. The lambdas
  // hold the signal by shared_ptr and do not touch the cache itself.
  std::function<bool(const runtime::detail::WaitNodePtr&)> enqueue = [signal, seen](const runtime::detail::WaitNodePtr& node) {
    std::lock_guard lock(signal->mutex);
    if (signal->changes != seen) return false;
    signal->waiters.push_back(node);
    return true;
  };
  // Returns false when signal_change has already taken the node, because its wake-up is then on
  // the way.
  std::function<bool(const runtime::detail::WaitNodePtr&)> withdraw = [signal](const runtime::detail::WaitNodePtr& node) {
    std::lock_guard lock(signal->mutex);
    auto it = std::find(signal->waiters.begin(), signal->waiters.end(), node);
    if (it == signal->waiters.end()) return false;
    signal->waiters.erase(it);
    return true;
  };
  auto suspended = runtime::detail::suspend(std::nullopt, std::move(enqueue), std::move(withdraw));
  if (co_await std::move(suspended) == runtime::detail::WaitResult::cancelled) runtime::detail::throw_cancelled();
}

runtime::Task<Status> SessionCache::initialize_from_db(framework::AppHandle app) {
  auto repo = repository_of(app);
  if (!repo) co_return fail(repo.error());
  co_return co_await initialize_from_repository(std::move(*repo));
}

// Meant to run before sessions are edited: an entry with the same id is replaced whole, including
// its revision and flags. The sessions are read before the lock is taken, so a failed read leaves
// the cache unchanged.
runtime::Task<Status> SessionCache::initialize_from_repository(db_utils::SessionRepositoryPtr repository) {
  auto sessions = co_await repository->get_all_sessions();
  if (!sessions) co_return fail(sessions.error());
  const std::int64_t loaded_at = now_millis();
  std::size_t count = 0;
  {
    auto guard = co_await lock_.write();
    for (auto& s : *sessions) {
      // Copied before the session is moved into the entry, since the id is needed as the key
      // afterwards.
      std::string id = s.id;
      CachedSession entry;
      entry.session = std::move(s);
      entry.last_flush_ms = loaded_at;
      entries_.insert_or_assign(std::move(id), std::move(entry));
    }
    count = entries_.size();
  }
  logger()->debug("SessionCache initialized with {} sessions", count);
  co_return Status{};
}

runtime::Task<Status> SessionCache::flush_dirty_to_db(framework::AppHandle app) {
  // This list only decides whether there is anything to do, so an idle pass does not need a
  // repository; flush_with collects its own snapshots.
  std::vector<Snapshot> due;
  {
    auto guard = co_await lock_.read();
    for (const auto& [id, entry] : entries_)
      if (entry.due()) due.push_back({id, entry.session, entry.rev});
  }
  if (due.empty()) co_return Status{};
  auto repo = repository_of(app);
  // Reported as success because nothing is lost: the entries stay due for a later pass.
  if (!repo) {
    logger()->error("Flush skipped: {}", repo.error().display());
    co_return Status{};
  }
  co_return co_await flush_with(std::move(*repo));
}

runtime::Task<Status> SessionCache::flush_with(db_utils::SessionRepositoryPtr repository) {
  std::vector<Snapshot> due;
  {
    auto guard = co_await lock_.read();
    for (const auto& [id, entry] : entries_)
      if (entry.due()) due.push_back({id, entry.session, entry.rev});
  }
  if (due.empty()) co_return Status{};
  logger()->debug("Flushing {} dirty sessions", due.size());
  const std::int64_t started_at = now_millis();
  for (auto& snap : due) {
    // The repository gets its own copy, as the snapshot's file list is compared with the stored
    // one after the write.
    models::Session copy = snap.session;
    auto written = co_await repository->update_session(std::move(copy));
    if (!written) {
      logger()->error("Flush failed for {}: {}", snap.id, written.error().display());
      continue;
    }
    // Taken again for each session and released at the end of its loop step, so other users of the
    // cache get their turn between writes.
    auto guard = co_await lock_.write();
    auto it = entries_.find(snap.id);
    // The lookup is repeated because the lock was free during the write, and iterators from the
    // first scan could be stale.
    if (it == entries_.end()) continue;
    CachedSession& entry = it->second;
    // The row now carries the write's time (milliseconds) and the merged lists; the cached copy
    // takes them over, or the next merge would find the row "newer" and bring back files that
    // were removed from the cache since.
    entry.session.updated_at = written->updated_at;
    // An equal revision means nothing changed since the snapshot, so the flags can be cleared.
    // With a snapshot at 7 and an edit raising the entry to 8, the flags stay set and the next
    // pass writes the newer state.
    if (entry.rev == snap.rev) {
      entry.session.included_files = written->included_files;
      entry.session.force_excluded_files = written->force_excluded_files;
      entry.dirty = false;
      entry.flush_requested = false;
      entry.last_flush_ms = started_at;
      logger()->debug("Flushed session {} at rev={}", snap.id, snap.rev);
    } else {
      // Changed during the write: keep the change (it stays due), and keep what the merge added
      // from the row so the next write does not drop it.
      std::set<std::string> before(snap.session.included_files.begin(), snap.session.included_files.end());
      std::set<std::string> now(entry.session.included_files.begin(), entry.session.included_files.end());
      // A path is added only if it is in neither the snapshot nor the current list. Say the
      // snapshot held a, the user removed it during the write, and the row came back with a and c:
      // c is added, but a stays removed.
      for (const auto& path : written->included_files)
        if (!before.contains(path) && !now.contains(path)) entry.session.included_files.push_back(path);
    }
  }
  co_return Status{};
}

// Hands out a copy, so the caller can use it after the lock is gone, and changes to it do not
// reach the cache.
runtime::Task<std::optional<models::Session>> SessionCache::get(std::string id) {
  auto guard = co_await lock_.read();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second.session;
}

runtime::Task<std::optional<CachedSession>> SessionCache::entry(std::string id) {
  auto guard = co_await lock_.read();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<bool> SessionCache::update(std::string id, std::function<void(models::Session&)> edit) {
  auto guard = co_await lock_.write();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return false;
  // Runs while the write lock is held, so a slow edit holds up readers and writers of the whole
  // cache.
  edit(it->second.session);
  it->second.session.id = it->first;  // the key stays the id
  ++it->second.rev;
  it->second.dirty = true;
  // Released before the signal so that the woken loop can take the read lock at once.
  guard.release();
  signal_change();
  co_return true;
}

runtime::Task<bool> SessionCache::request_flush(std::string id) {
  auto guard = co_await lock_.write();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return false;
  // Raised although the session itself is unchanged: otherwise a write already under way would
  // find its revision unchanged and clear this request along with its own.
  ++it->second.rev;
  it->second.flush_requested = true;
  guard.release();
  signal_change();
  co_return true;
}

runtime::Task<std::size_t> SessionCache::size() {
  auto guard = co_await lock_.read();
  co_return entries_.size();
}

runtime::Task<Result<runtime::IntervalHandle>> initialize_session_cache(framework::AppHandle app) {
  auto cache = app.try_state<SessionCache>();
  if (!cache) co_return fail(AppError::InitializationError("SessionCache is not registered"));
  if (auto loaded = co_await cache->initialize_from_db(app); !loaded) co_return fail(loaded.error());
  // A pass, then a wait until an entry is due again: the next pass runs at the next 680 ms mark
  // after a change (marks missed meanwhile are skipped), and an idle cache wakes nobody.
  auto tick = [app, cache]() -> runtime::Task<void> {
    (void)co_await cache->flush_dirty_to_db(app);
    // Entries whose write failed are still due, so this returns at once and they are tried again
    // at the next mark.
    auto due = cache->wait_until_due();
    co_await std::move(due);
  };
  auto handle = runtime::spawn_interval("session-cache-flush", runtime::Duration::zero(), 680ms, std::move(tick));
  log::get("app::app_setup::services")->info("SessionCache initialized with 680ms periodic flush");
  co_return handle;
}

// Without a registered cache there is nothing to write. Failed writes of single sessions are
// logged by the pass itself and do not show in the status checked here.
runtime::Task<void> flush_session_cache_on_shutdown(framework::AppHandle app) {
  auto cache = app.try_state<SessionCache>();
  if (!cache) co_return;
  auto flushed = co_await cache->flush_dirty_to_db(app);
  if (flushed)
    log::get("app::app_setup::services")->info("SessionCache flushed on shutdown");
  else
    log::get("app::app_setup::services")->error("Error flushing SessionCache: {}", flushed.error().display());
}

}  // namespace vantrel::services
