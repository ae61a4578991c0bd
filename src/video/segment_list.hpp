#pragma once
// The list FFmpeg's segment muxer writes beside the chunks ("-segment_list_type csv"): one record
// a chunk, added when the chunk is finished, "name,start,end" and a line feed. The name is the chunk
// file's name, quoted CSV-style ("" for a quote) when it holds a comma, a quote or a line break;
// the times are seconds on the input's timeline, in fixed notation ("4.021387"). The list tells
// where FFmpeg really cut without opening every chunk again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::video {

// The list's name in the chunk folder. It is no chunk file of any container.
inline constexpr std::string_view kSegmentListName = "segments.csv";

struct SegmentTimes {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const SegmentTimes&, const SegmentTimes&) = default;
};

using SegmentList = std::map<std::string, SegmentTimes, std::less<>>;

// The times of the chunks the list names, by file name, in whole milliseconds (truncated). Only a
// record ended by its line feed counts: one still being written is left out. A record whose start
// is not before its end gives no times, nor does a name that is listed twice. None when the text
// is not such a list (a record that is not three fields, a time that is not a plain decimal of at
// most nine whole digits): none of its records is trusted then.
std::optional<SegmentList> parse_segment_list(std::string_view text);

}  // namespace vantrel::video
