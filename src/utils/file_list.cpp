#include "utils/file_list.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "runtime/log.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::utils {
namespace {
const log::Logger* logger() { return log::get("app::utils::file_list"); }
}  // namespace

std::vector<std::string> parse_file_list(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  std::vector<std::string> out;
  if (trimmed.empty()) return out;
  try {
    auto value = nlohmann::json::parse(trimmed);
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); })) {
      for (const auto& v : value) {
        std::string_view s = trim_unicode_whitespace(v.template get_ref<const std::string&>());
        if (!s.empty()) out.emplace_back(s);
      }
      return out;
    }
  } catch (const std::exception&) {
    // not JSON: the older one-path-per-line form
  }
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trim_unicode_whitespace(trimmed.substr(start, end - start));
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::string serialize_file_list(const std::vector<std::string>& paths) {
  std::vector<std::string> items;
  std::size_t dropped = 0;
  for (const auto& p : paths) {
    std::string_view s = trim_unicode_whitespace(p);
    if (s.empty()) continue;
    // A JSON string holds UTF-8 only; such a path cannot be stored as it is, and a replacement
    // character would store a different path. It alone is left out, the rest of the list stays.
    if (!is_valid_utf8(s)) {
      ++dropped;
      continue;
    }
    items.emplace_back(s);
  }
  if (dropped > 0) logger()->warn("Left {} file path(s) that are not valid UTF-8 out of a stored file list", dropped);
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  try {
    return nlohmann::json(items).dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

std::string serialize_file_list(const std::set<std::string>& paths) {
  return serialize_file_list(std::vector<std::string>(paths.begin(), paths.end()));
}

}  // namespace vantrel::utils
