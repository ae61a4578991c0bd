/*
 * Reads the segment list from front to back, with helpers that each cut one field off a shared
 * view. A record is a name, a start and an end, taken in that order, and a field that does not
 * parse ends the whole parse without a result. Names already met are remembered apart from the
 * list, so a repeated one stays out of it for good.
 */
#include "video/segment_list.hpp"

#include <set>

namespace vantrel::video {
namespace {

// The name field and its comma, taken from the front of `rest`.
std::optional<std::string> take_name(std::string_view& rest) {
  if (!rest.starts_with('"')) {
    // The first special character has to be the comma: a quote or line break before it means a
    // malformed record, and a comma at once means an empty name.
    const auto comma = rest.find_first_of(",\"\r\n");
    if (comma == std::string_view::npos || rest[comma] != ',' || comma == 0) return std::nullopt;
    std::string name(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
    return name;
  }
  rest.remove_prefix(1);
  std::string name;
  for (;;) {
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    name.append(rest.substr(0, quote));
    rest.remove_prefix(quote + 1);
    // A second quote right after the first is an escaped one: "a""b", adds a, then a quote, then
    // b, and stops at the quote before the comma.
    if (!rest.starts_with('"')) break;
    name.push_back('"');
    rest.remove_prefix(1);
  }
  if (name.empty() || !rest.starts_with(',')) return std::nullopt;
  rest.remove_prefix(1);
  return name;
}

// True for empty text, so the caller checks for emptiness itself.
bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "12.345678" in whole milliseconds, exactly (no floating point on the way).
std::optional<std::int64_t> seconds_to_ms(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Nine whole digits give at most 999999999999 ms, far inside 64 bits. Signs, exponents and a
  // trailing \r fail the digit test.
  if (whole.empty() || whole.size() > 9 || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  std::int64_t ms = 0;
  for (char c : whole) ms = ms * 10 + (c - '0');
  // Exactly three fraction digits are used: 4.5 is padded to 4500 and 4.021387 is cut to 4021.
  for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return ms;
}

// The field up to `end` (taken with it) as a time.
std::optional<std::int64_t> take_time(std::string_view& rest, char end) {
  const auto at = rest.find(end);
  if (at == std::string_view::npos) return std::nullopt;
  auto ms = seconds_to_ms(rest.substr(0, at));
  rest.remove_prefix(at + 1);
  return ms;
}

}  // namespace

std::optional<SegmentList> parse_segment_list(std::string_view text) {
  // What follows the last line feed is a record FFmpeg had not finished.
  const auto last = text.rfind('\n');
  // Text without a line feed leaves nothing to read and gives an empty list, not a failure.
  std::string_view rest = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  SegmentList list;
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    auto name = take_name(rest);
    if (!name) return std::nullopt;
    auto start = take_time(rest, ',');
    if (!start) return std::nullopt;
    auto end = take_time(rest, '\n');
    if (!end) return std::nullopt;
    // The name is recorded before its times are judged, so a record dropped for its times still
    // counts as a first sighting. A third sighting finds nothing to erase and is skipped as well.
    if (!seen.insert(*name).second) {
      list.erase(*name);
      continue;
    }
    if (*start < *end) list.emplace(std::move(*name), SegmentTimes{*start, *end});
  }
  return list;
}

}  // namespace vantrel::video
