/*
 * Holds a fixed set of file extensions in lower case without the dot, the form a look-up must use
 * to match.
 */
#include "utils/constants.hpp"

namespace vantrel::utils {
namespace {
const std::unordered_set<std::string>& binary_extensions() {
  static const std::unordered_set<std::string> set{
      "jpg", "jpeg", "png",  "gif", "bmp",  "tiff", "ico",    "webp",  "svg", "mp3", "mp4", "avi", "mov",
      "wmv", "mkv",  "flv",  "webm", "wav", "ogg",  "pdf",    "zip",   "tar", "gz",  "rar", "7z",  "exe",
      "dll", "so",   "dylib", "bin", "dat", "db",   "sqlite", "db3",   "map", "wasm", "jar", "war", "ear",
      "ttf", "woff", "woff2", "otf", "eot", "pyc",  "lockb",  "doc",   "docx", "xls", "xlsx", "ppt", "pptx"};
  return set;
}
}  // namespace

// Binding calls the function, which builds the set first, so the reference never names an unbuilt
// one.
const std::unordered_set<std::string>& BINARY_EXTENSIONS = binary_extensions();

}  // namespace vantrel::utils
