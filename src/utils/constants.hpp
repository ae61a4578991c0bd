#pragma once
// Constants shared across the program.

#include <string>
#include <unordered_set>

namespace vantrel::utils {

// Lower-case file extensions (without the dot) treated as binary by name alone.
extern const std::unordered_set<std::string>& BINARY_EXTENSIONS;

}  // namespace vantrel::utils
