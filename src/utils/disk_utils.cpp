/*
 * Asks statvfs how much room is left on the file system that holds a path and words each failure
 * as one kind of error.
 */
#include "utils/disk_utils.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/statvfs.h>

namespace vantrel::utils {

Result<std::uint64_t> get_available_bytes_for_path(std::string_view path) {
  auto failed = [&](int err) {
    return fail(AppError::FileSystemError("Failed to get available disk space for " + std::string(path) + ": " +
                                          (err == EINVAL && path.find('\0') != std::string_view::npos
                                               ? std::string("file name contained an unexpected NUL byte")
                                               : std::generic_category().message(err))));
  };
  // c_str() would end at the NUL, so a different, shorter path would be measured.
  if (path.find('\0') != std::string_view::npos) return failed(EINVAL);
  struct statvfs st {};
  std::string p(path);
  if (::statvfs(p.c_str(), &st) != 0) return failed(errno);
  // Both factors are widened first: 4096 times 2,000,000 gives 8,192,000,000 bytes, beyond 32
  // bits.
  return static_cast<std::uint64_t>(st.f_frsize) * static_cast<std::uint64_t>(st.f_bavail);
}

}  // namespace vantrel::utils
