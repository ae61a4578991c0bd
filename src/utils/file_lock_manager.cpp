/*
 * Grants write locks to coroutines of this process by keeping one map entry per locked key.
 * acquire and acquire_pair turn paths into keys through offload, then acquire_key retries
 * try_insert until the key is free and returns a guard. The guard shares ownership of the manager,
 * so the manager outlives it, and its destructor removes the entry through release_internal. One
 * mutex protects the map and another the process-wide manager pointer; neither is held while a
 * coroutine is suspended.
 */
#include "utils/file_lock_manager.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <unistd.h>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/offload.hpp"
#include "utils/path_text.hpp"

namespace vantrel::utils {
namespace {

const log::Logger* logger() { return log::get("app::utils::file_lock_manager"); }

std::mutex g_cell_mutex;
std::shared_ptr<FileLockManager> g_manager;

// realpath needs the whole path to exist, so nullopt tells the caller to try its next form of key.
// A NUL is refused because c_str() would stop there and name another file.
std::optional<std::string> canonical(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

FileLockId FileLockId::generate() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // These two lines set the UUID version and variant bits and keep the other bits random: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return FileLockId{std::move(s)};
}

std::ostream& operator<<(std::ostream& os, const FileLockId& id) { return os << id.value; }
std::ostream& operator<<(std::ostream& os, const FileLockInfo& info) {
  return os << "FileLockInfo { id: " << info.id << ", path: \"" << info.path << "\", mode: " << to_string(info.mode)
            << " }";
}

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
  if (this != &other) {
    // The lock already held must go before its id and path are overwritten, or its entry would
    // stay in the map and block that key.
    release();
    id_ = std::move(other.id_);
    path_ = std::move(other.path_);
    manager_ = std::move(other.manager_);
  }
  return *this;
}

FileLockGuard::~FileLockGuard() { release(); }

void FileLockGuard::release() noexcept {
  // A null manager marks a guard that was moved from or already released, so each grant is given
  // back once.
  if (manager_) {
    manager_->release_internal(id_, path_);
    manager_.reset();
  }
}

std::shared_ptr<FileLockManager> FileLockManager::create() {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // acquire_key calls shared_from_this.
  return std::shared_ptr<FileLockManager>(new FileLockManager());
}

Result<std::string> normalize_path_for_lock_blocking(const std::string& path) {
  if (auto c = canonical(path)) return *c;
  auto parent = path_parent(path);
  auto name = path_file_name(path);
  if (parent && !parent->empty() && name) {
    if (auto c = canonical(*parent)) return path_join(*c, *name);
  }
  // A missing file given as a bare name has an empty parent, so "notes.txt" in /work becomes
  // /work/notes.txt, the key realpath would give once it exists as a regular file.
  if (parent && parent->empty() && name) {
    if (auto c = canonical(".")) return path_join(*c, *name);
  }
  if (path_is_absolute(path)) return path_lexical_form(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr)
    return fail(AppError::FileSystemError("Failed to get current directory: " + std::generic_category().message(errno)));
  return path_lexical_form(path_join(cwd, path));
}

runtime::Task<Result<std::string>> normalize_path_for_lock(std::string path) {
  // Capturing by reference works because path is a by-value parameter, kept in the coroutine frame
  // until the offloaded call has finished.
  auto awaited = co_await utils::offload([&] { return normalize_path_for_lock_blocking(path); });
  co_return std::move(awaited);
}

// Look-up and insertion share one hold of the mutex, so two callers cannot both find the key free.
// id is written only on success.
bool FileLockManager::try_insert(const std::string& key, FileLockId& id) {
  std::lock_guard lock(mutex_);
  if (active_locks_.contains(key)) return false;
  id = FileLockId::generate();
  active_locks_.emplace(key, FileLockInfo{id, key, LockMode::Write});
  logger()->debug("Acquired write lock on {}", key);
  return true;
}

// Not re-entrant: a caller that already holds the key waits for itself without end. Waiters form
// no queue, so after a release the first to retry wins, whatever the order of arrival.
runtime::Task<FileLockGuard> FileLockManager::acquire_key(std::string key) {
  // (No temporaries with destructors in a co_await or co_return expression: g++ 12 can
  // destroy them twice.)
  FileLockId id;
  while (!try_insert(key, id)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(runtime::scaled(std::chrono::milliseconds(10)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::shared_ptr<FileLockManager> self = shared_from_this();
  FileLockGuard guard(std::move(id), std::move(key), std::move(self));
  co_return std::move(guard);
}

runtime::Task<Result<FileLockGuard>> FileLockManager::acquire(std::string path, LockMode mode) {
  if (mode == LockMode::Read) co_return fail(AppError::FileLockError("FileLockManager only supports write locks"));
  auto key = co_await normalize_path_for_lock(std::move(path));
  if (!key) co_return fail(key.error());
  FileLockGuard guard = co_await acquire_key(std::move(*key));
  co_return Result<FileLockGuard>(std::move(guard));
}

runtime::Task<Result<FileLockPair>> FileLockManager::acquire_pair(std::string a, std::string b) {
  auto ka = co_await normalize_path_for_lock(std::move(a));
  if (!ka) co_return fail(ka.error());
  auto kb = co_await normalize_path_for_lock(std::move(b));
  if (!kb) co_return fail(kb.error());
  // (co_await is kept out of braced initialisers: g++ 12 destroys such temporaries twice.)
  if (*ka == *kb) {
    // Asking for the same key twice would wait forever on the first guard.
    FileLockGuard only = co_await acquire_key(std::move(*ka));
    co_return FileLockPair{std::move(only), std::nullopt};
  }
  // Moves given as (/p/b, /p/a) and (/p/a, /p/b) both lock /p/a first. The pair's first guard
  // therefore belongs to the smaller key, not necessarily to argument a.
  if (*kb < *ka) std::swap(*ka, *kb);
  FileLockGuard first = co_await acquire_key(std::move(*ka));
  FileLockGuard second = co_await acquire_key(std::move(*kb));
  co_return FileLockPair{std::move(first), std::move(second)};
}

void FileLockManager::release_internal(const FileLockId& id, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = active_locks_.find(path);
  // The id must match as well as the path, so a guard can remove only its own grant and not a
  // later one on the same key.
  if (it != active_locks_.end() && it->second.id == id) {
    active_locks_.erase(it);
    logger()->debug("Released write lock on {}", path);
  }
}

std::size_t FileLockManager::active_count() const {
  std::lock_guard lock(mutex_);
  return active_locks_.size();
}

// Expects a normalised key, not a raw path; the answer may be outdated as soon as the mutex is
// released.
bool FileLockManager::is_locked(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return active_locks_.contains(key);
}

std::shared_ptr<FileLockManager> file_lock_manager() {
  // The pointer is copied under the mutex, and the copy keeps the manager alive for the caller.
  std::lock_guard lock(g_cell_mutex);
  return g_manager;
}

Status set_file_lock_manager(std::shared_ptr<FileLockManager> manager) {
  std::lock_guard lock(g_cell_mutex);
  if (g_manager) return fail(AppError::InitializationError("Failed to set FILE_LOCK_MANAGER"));
  g_manager = std::move(manager);
  return {};
}

}  // namespace vantrel::utils
