#pragma once
// The records of the file lock manager.

#include <ostream>
#include <string>
#include <string_view>

namespace vantrel::utils {

enum class LockMode { Read, Write };

constexpr std::string_view to_string(LockMode mode) noexcept { return mode == LockMode::Read ? "Read" : "Write"; }

// The identity of one granted lock: a random version-4 UUID, hyphenated, lower case.
struct FileLockId {
  std::string value;
  static FileLockId generate();
  friend bool operator==(const FileLockId&, const FileLockId&) = default;
};

struct FileLockInfo {
  FileLockId id;
  std::string path;  // the key the lock is stored under
  LockMode mode;
};

std::ostream& operator<<(std::ostream& os, const FileLockId& id);
std::ostream& operator<<(std::ostream& os, const FileLockInfo& info);

}  // namespace vantrel::utils
