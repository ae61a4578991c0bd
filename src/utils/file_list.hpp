#pragma once
// The stored text form of a session's file lists: a compact JSON array of strings, sorted by
// bytes, without duplicates or blank entries. Older texts with one path per line are still read.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::utils {

// Never fails: the empty text, "[]", or an unreadable text gives the lines of the text.
std::vector<std::string> parse_file_list(std::string_view text);
// Never fails; "[]" when nothing is left or writing fails. A path that is not valid UTF-8 cannot
// be written as a JSON string: it alone is left out (with a warning), never the whole list.
std::string serialize_file_list(const std::set<std::string>& paths);
// The same for any sequence of paths, taken in order.
std::string serialize_file_list(const std::vector<std::string>& paths);

}  // namespace vantrel::utils
