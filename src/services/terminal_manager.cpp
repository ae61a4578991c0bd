/*
 * Keeps the output of terminal sessions in memory and saves it through the repository. A
 * one-second loop appends whatever lies beyond persisted_len, a start brings stored sessions back,
 * and the close-time clean-up writes the rest, ends running processes and stores the final result.
 * map_mu_ guards the session map and a handle's mu guards its fields; neither is held across a
 * database call. persist_lock is, so that loop and clean-up can't append the same bytes twice.
 */
#include "services/terminal_manager.hpp"

#include <chrono>

#include "db_utils/pool.hpp"
#include "runtime/log.hpp"

namespace vantrel::services {
namespace {

using namespace std::chrono_literals;

const log::Logger* logger() { return log::get("app::services::terminal_manager"); }

std::int64_t now_secs() {
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Length of the valid sequence at bytes[i] (1 to 4), or -n for an invalid part of n bytes, or 0
// when the sequence is valid so far but cut off by the end.
int sequence_at(std::string_view b, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  unsigned char c = u(i);
  if (c < 0x80) return 1;
  int len;
  // Bounds for the second byte, narrowed below for some lead bytes: after E0 and F0 low values
  // would be overlong forms, after ED high ones would be surrogates, and after F4 they would pass
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start
    // overlong forms, and by F5 to FF.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= b.size()) return 0;
    unsigned char d = u(i + k);
    // The offending byte is not counted, so it is examined again as a possible start. E2 82 41
    // gives -2 here: the first two bytes are one invalid part and 41 is then read as "A".
    if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) return -k;
  }
  return len;
}

}  // namespace

// Copies valid sequences and puts one U+FFFD in place of each invalid part or cut-off end. The
// result can be longer than the input, as a single bad byte turns into three.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      // A cut-off sequence (n is 0) reaches to the end of the input, so the rest is skipped in one
      // step. Each branch moves i forward, which ends the loop.
      i += n < 0 ? static_cast<std::size_t>(-n) : bytes.size() - i;
    }
  }
  return out;
}

// Returns how many leading bytes can be decoded now without splitting a character. For "ab"
// followed by E2 82 the scan starts at index 1, finds the unfinished E2 at index 2 and returns 2.
std::size_t utf8_complete_prefix(std::string_view bytes) {
  // Only the last three bytes can start a sequence that the end cuts off.
  std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // ASCII and continuation bytes can't begin a longer sequence and are passed over. Invalid
    // bytes do not hold the text back either, since more input would not repair them.
    if (c >= 0xC0 && sequence_at(bytes, i) == 0) return i;
  }
  return bytes.size();
}

TerminalManager::TerminalManager(framework::AppHandle app, db_utils::TerminalRepositoryPtr repository)
    : app_(std::move(app)), repository_(std::move(repository)) {}

TerminalManager::~TerminalManager() { flusher_.cancel(); }

void TerminalManager::start_periodic_flusher(const std::shared_ptr<TerminalManager>& self) {
  // The exchange lets only the first call start a loop, even when two arrive together.
  if (self->flusher_started_.exchange(true)) return;
  // A weak pointer keeps the loop from owning the manager, which could otherwise never be
  // destroyed; ticks after its end do nothing.
  std::weak_ptr<TerminalManager> weak = self;
  auto tick = [weak]() -> runtime::Task<void> {
    if (auto manager = weak.lock()) co_await manager->flush_once();
  };
  self->flusher_ = runtime::spawn_interval("terminal-output-flusher", runtime::Duration::zero(), 1s, std::move(tick));
}

// The returned pointer shares ownership, so the handle stays usable after the map lock is
// released, even if the session is erased meanwhile.
SessionHandlePtr TerminalManager::session(std::string_view id) const {
  std::lock_guard lock(map_mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

// A copy of the ids lets flush and clean-up suspend, and the clean-up erase entries, without
// iterating over the live map.
std::vector<std::string> TerminalManager::session_ids() const {
  std::lock_guard lock(map_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, h] : sessions_) ids.push_back(id);
  return ids;
}

bool TerminalManager::record_output(std::string_view session_id, std::string_view bytes) {
  auto h = session(session_id);
  if (!h) return false;
  std::lock_guard lock(h->mu);
  // Bytes are stored raw because a character may be split between two calls; decoding waits until
  // the output is saved.
  h->output.append(bytes);
  return true;
}

std::optional<TerminalPersistState> TerminalManager::persist_state(std::string_view id) const {
  auto h = session(id);
  if (!h) return std::nullopt;
  std::lock_guard lock(h->mu);
  return TerminalPersistState{h->output.size(), h->persisted_len, h->last_persist_at, h->next_attempt_at,
                              h->backoff_secs};
}

runtime::Task<void> TerminalManager::flush_once() {
  for (auto& id : session_ids()) {
    auto handle = session(id);
    if (!handle) continue;
    co_await flush_session(std::move(id), std::move(handle));
  }
}

runtime::Task<void> TerminalManager::flush_session(std::string id, SessionHandlePtr handle) {
  auto persisting = handle->persist_lock.try_lock();
  if (!persisting) co_return;  // the close-time clean-up is writing this session
  const std::int64_t now = now_secs();
  std::string text;
  std::int64_t upto = 0;
  {
    std::lock_guard lock(handle->mu);
    const auto len = static_cast<std::int64_t>(handle->output.size());
    // A write needs new output, an expired backoff and at least 10 seconds since the last
    // successful write: after one at second 100, the next is possible from second 110.
    if (len <= handle->persisted_len || now < handle->next_attempt_at || now - handle->last_persist_at < 10) co_return;
    std::string_view fresh(handle->output);
    fresh = fresh.substr(static_cast<std::size_t>(handle->persisted_len));
    // A character still being received waits for its remaining bytes.
    std::size_t complete = utf8_complete_prefix(fresh);
    if (complete == 0) co_return;
    text = utf8_lossy(fresh.substr(0, complete));
    // Counts raw bytes, not the length of text: an invalid FF adds three bytes to text but moves
    // this position by one.
    upto = handle->persisted_len + static_cast<std::int64_t>(complete);
  }
  // mu is free during the write, so output can go on arriving. That is why persisted_len is later
  // set to upto and not to the current size.
  auto written = co_await repository_->append_output(id, std::move(text), now);
  std::lock_guard lock(handle->mu);
  if (written) {
    handle->persisted_len = upto;
    handle->last_persist_at = now;
    handle->backoff_secs = 0;
    handle->next_attempt_at = now;
  } else {
    // Repeated failures wait 10, 20, 40 and then 60 seconds; the doubled 80 is cut to the limit. A
    // successful write sets the delay back to 0.
    handle->backoff_secs = handle->backoff_secs == 0 ? 10 : std::min<std::int64_t>(handle->backoff_secs * 2, 60);
    handle->next_attempt_at = now + handle->backoff_secs;
  }
}

runtime::Task<Result<std::vector<std::string>>> TerminalManager::restore_sessions() {
  const std::int64_t now = now_secs();
  auto rows = co_await repository_->get_restorable_sessions(now);
  if (!rows) co_return fail(rows.error());
  std::vector<std::string> restored;
  for (auto& row : *rows) {
    auto handle = std::make_shared<SessionHandle>();
    handle->working_directory = row.working_directory;
    handle->output = row.output_log.value_or(std::string());
    // The loaded log counts as already saved, so the flusher appends only what arrives after the
    // restore.
    handle->persisted_len = static_cast<std::int64_t>(handle->output.size());
    handle->last_persist_at = now;
    handle->next_attempt_at = now;
    handle->state.value = TerminalState::Restored{row.exit_code};
    {
      std::lock_guard lock(map_mu_);
      sessions_.insert_or_assign(row.session_id, std::move(handle));
    }
    std::string id = row.session_id;
    // A failure here ends the restore with an error, but this session and the ones before it stay
    // in the map.
    if (auto marked = co_await repository_->mark_restored(std::move(id), now); !marked) co_return fail(marked.error());
    restored.push_back(row.session_id);
  }
  if (!restored.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < restored.size(); ++i) list += (i ? ", " : "") + error::debug_quoted(restored[i]);
    list += "]";
    logger()->info("Restored {} terminal sessions: {}", restored.size(), list);
  }
  co_return restored;
}

runtime::Task<Status> TerminalManager::cleanup_all_sessions() {
  const std::int64_t started_at = now_secs();
  for (auto& id : session_ids()) {
    auto handle = session(id);
    if (!handle) continue;
    // Waits for a flush in progress, where flush_session would give up, so persisted_len is
    // settled before the rest is worked out.
    auto persisting = co_await handle->persist_lock.lock();
    const std::int64_t now = now_secs();
    std::string rest;
    std::int64_t upto = 0;
    {
      std::lock_guard lock(handle->mu);
      // The session is ending, so an unfinished character is not held back as in flush_session; it
      // is saved as a replacement mark.
      upto = static_cast<std::int64_t>(handle->output.size());
      if (upto > handle->persisted_len)
        rest = utf8_lossy(std::string_view(handle->output).substr(static_cast<std::size_t>(handle->persisted_len)));
    }
    if (!rest.empty()) {
      std::string target = id;
      // A failed append does not stop the clean-up, because the complete output is passed to
      // save_session_result below.
      if (co_await repository_->append_output(std::move(target), std::move(rest), now)) {
        std::lock_guard lock(handle->mu);
        handle->persisted_len = upto;
        handle->last_persist_at = now;
      }
    }

    std::optional<std::int64_t> exit_code;
    std::shared_ptr<TerminalProcess> process;
    {
      std::lock_guard lock(handle->mu);
      // The shared pointer is copied out so that killing and waiting happen without mu, which
      // record_output needs for late output.
      if (auto* running = std::get_if<TerminalState::Running>(&handle->state.value)) process = running->process;
      if (auto* exited = std::get_if<TerminalState::Exited>(&handle->state.value)) exit_code = exited->exit_code;
    }
    if (process) {
      if (auto killed = process->kill(); !killed)
        logger()->warn("Failed to signal terminal kill during app shutdown: {}", killed.error().display());
      auto wait = [process] { return process->wait_for(2s); };
      // The wait of up to two seconds blocks its thread, so it is moved to runtime::blocking. With
      // no exit code by then, the state stays Running and an empty code is saved.
      exit_code = co_await runtime::blocking(std::move(wait));
      std::lock_guard lock(handle->mu);
      if (exit_code)
        handle->state.value = TerminalState::Exited{*exit_code};
    }
    std::optional<std::string> snapshot;
    std::optional<std::string> dir;
    {
      std::lock_guard lock(handle->mu);
      // Taken after the process was dealt with, so output that arrived during the wait is
      // included.
      snapshot = utf8_lossy(handle->output);
      dir = handle->working_directory;
    }
    std::string target = id;
    auto saved = co_await repository_->save_session_result(std::move(target), started_at, exit_code,
                                                           std::move(snapshot), std::move(dir));
    // Ends the whole clean-up: this session stays in the map and those after it are not processed.
    if (!saved) co_return saved;
    std::lock_guard lock(map_mu_);
    // Erased only once its result is saved. The local handle keeps the session alive until the
    // locks of this loop step are released.
    sessions_.erase(id);
  }
  co_return Status{};
}

// Without a pool no manager is registered. A failed restore is only logged, and the manager is
// registered all the same, so new sessions can still use it.
runtime::Task<void> initialize_terminal_manager(framework::AppHandle app) {
  const auto* setup = log::get("app::app_setup::services");
  setup->info("Initializing terminal manager...");
  if (app.try_state<TerminalManager>()) {
    setup->info("Terminal manager already initialized");
    co_return;
  }
  auto pool = app.try_state<db_utils::DbPool>();
  if (!pool) {
    setup->error("Failed to restore terminal sessions: {}",
                 AppError::InitializationError("Database pool is not registered").display());
    co_return;
  }
  auto repository = std::make_shared<db_utils::TerminalRepository>(pool);
  auto manager = std::make_shared<TerminalManager>(app, repository);
  TerminalManager::start_periodic_flusher(manager);
  auto restored = co_await manager->restore_sessions();
  if (!restored)
    setup->error("Failed to restore terminal sessions: {}", restored.error().display());
  else if (!restored->empty())
    setup->info("Restored {} terminal sessions on startup", restored->size());
  // Registered after the restore, so code that finds the manager in the state store also finds the
  // restored sessions.
  app.manage(manager);
  setup->info("Terminal manager initialized successfully");
}

// Does nothing when no manager was registered, as after a start without a pool.
runtime::Task<void> cleanup_terminal_sessions_on_shutdown(framework::AppHandle app) {
  auto manager = app.try_state<TerminalManager>();
  if (!manager) co_return;
  auto cleaned = co_await manager->cleanup_all_sessions();
  const auto* setup = log::get("app::app_setup::services");
  if (cleaned)
    setup->info("All terminal sessions cleaned up successfully");
  else
    setup->error("Error during terminal cleanup: {}", cleaned.error().display());
}

}  // namespace vantrel::services
