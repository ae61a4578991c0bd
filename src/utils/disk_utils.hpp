#pragma once
// Free space of the volume holding a path.

#include <cstdint>
#include <string_view>

#include "error/app_error.hpp"

namespace vantrel::utils {

// f_frsize * f_bavail of statvfs(path).
// FileSystemError "Failed to get available disk space for {}: {}".
Result<std::uint64_t> get_available_bytes_for_path(std::string_view path);

}  // namespace vantrel::utils
