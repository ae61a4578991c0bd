#pragma once
// The application's short content hash (BLAKE2b with a 16-byte digest, as 32 lower-case hex
// digits) and the project identifier derived from a directory path.

#include <string>
#include <string_view>

namespace vantrel::utils {

std::string hash_string(std::string_view text);
// The path text hashed exactly as given (ill-formed UTF-8 replaced by U+FFFD first); not made
// absolute, canonicalised or stripped of a trailing separator.
std::string generate_project_hash(std::string_view path);

}  // namespace vantrel::utils
