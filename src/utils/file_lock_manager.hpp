#pragma once
// Process-wide exclusive write locks per file, keyed by the normalised absolute path, so that
// the program's own writes, appends, deletes and moves of one file never overlap. Waiting polls
// every 10 ms (runtime clock) without a time-out; a cancelled wait leaves nothing behind because
// an entry is inserted only in the step that grants it. Dropping the guard releases the lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "error/app_error.hpp"
#include "runtime/task.hpp"
#include "utils/file_lock_types.hpp"

namespace vantrel::utils {

class FileLockManager;

class FileLockGuard {
 public:
  FileLockGuard(FileLockId id, std::string path, std::shared_ptr<FileLockManager> manager)
      : id_(std::move(id)), path_(std::move(path)), manager_(std::move(manager)) {}
  FileLockGuard(FileLockGuard&& other) noexcept = default;
  FileLockGuard& operator=(FileLockGuard&& other) noexcept;
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard();

  const FileLockId& id() const noexcept { return id_; }
  const std::string& path() const noexcept { return path_; }

 private:
  void release() noexcept;
  FileLockId id_;
  std::string path_;
  std::shared_ptr<FileLockManager> manager_;
};

// The locks of an operation on two paths (a move): one guard when both keys are equal.
struct FileLockPair {
  FileLockGuard first;
  std::optional<FileLockGuard> second;
};

class FileLockManager : public std::enable_shared_from_this<FileLockManager> {
 public:
  static std::shared_ptr<FileLockManager> create();

  // FileLockError "FileLockManager only supports write locks" for Read; the key's error.
  runtime::Task<Result<FileLockGuard>> acquire(std::string path, LockMode mode);
  // Both keys are computed first; equal keys take one lock, otherwise the two are taken in
  // sorted key order, so two operations on the same pair never wait for each other.
  runtime::Task<Result<FileLockPair>> acquire_pair(std::string a, std::string b);
  // Locks an already computed key.
  runtime::Task<FileLockGuard> acquire_key(std::string key);

  // Removes the entry under `path` when it holds `id`.
  void release_internal(const FileLockId& id, const std::string& path);

  std::size_t active_count() const;
  bool is_locked(const std::string& key) const;

 private:
  FileLockManager() = default;
  bool try_insert(const std::string& key, FileLockId& id);
  // The map is touched only for one look-up and one insertion or removal at a time, so a plain
  // mutex never holds a runtime thread for long and a guard can release synchronously.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, FileLockInfo> active_locks_;
};

// The key of a path: its canonical form; for a missing file the canonical parent plus the name;
// otherwise the absolute spelling (relative paths against the current directory), written
// component by component. FileSystemError "Failed to get current directory: {}".
runtime::Task<Result<std::string>> normalize_path_for_lock(std::string path);
Result<std::string> normalize_path_for_lock_blocking(const std::string& path);

// FILE_LOCK_MANAGER: set once at start-up, then only read. Null before it is set.
std::shared_ptr<FileLockManager> file_lock_manager();
// InitializationError "Failed to set FILE_LOCK_MANAGER" when already set.
Status set_file_lock_manager(std::shared_ptr<FileLockManager> manager);

}  // namespace vantrel::utils
