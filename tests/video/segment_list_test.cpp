// Reading the segment muxer's CSV list of the chunks it wrote.

#include <gtest/gtest.h>

#include "video/segment_list.hpp"

namespace vantrel::video::testing {
namespace {

// Fixed CSV texts go through parse_segment_list, and the whole result is compared with the
// expected one. The first test holds texts that are accepted, some with records left out. The
// second holds texts that are refused outright, for which the parser returns no value. Each row
// carries a label that names it when its comparison fails.
struct ListCase {
  const char* what;
  std::string text;
  // An empty SegmentList is a successful reading without usable records, while nullopt means that
  // the text was refused. A caller has to keep the two apart.
  std::optional<SegmentList> want;
};

TEST(SegmentList, RecordsAsFfmpegWritesThem) {
  // Times are cut, not rounded, so 12.999999 gives 12999 ms. Text after the last line feed is left
  // out even when it looks complete, because a half-written "6.0" would otherwise pass for 6000
  // ms. A repeated name loses all its records, and the third a.webm must not bring it back.
  const ListCase cases[] = {
      {"FFmpeg's own list",
       "chunk_00000.webm,0.000000,3.014000\nchunk_00001.webm,3.014000,6.014000\nchunk_00002.webm,6.014000,10.014000\n",
       SegmentList{{"chunk_00000.webm", {0, 3014}}, {"chunk_00001.webm", {3014, 6014}}, {"chunk_00002.webm", {6014, 10014}}}},
      {"times are exact, truncated to the millisecond", "a.mp4,4.021387,12.999999\nb.mp4,59,3600.5\n",
       SegmentList{{"a.mp4", {4021, 12999}}, {"b.mp4", {59'000, 3'600'500}}}},
      {"quoted names: commas, doubled quotes, line breaks",
       "\"chunk,a \"\"b\"\".webm\",1.5,3.25\n\"two\nlines.webm\",3.25,4\n",
       SegmentList{{"chunk,a \"b\".webm", {1500, 3250}}, {"two\nlines.webm", {3250, 4000}}}},
      {"an empty list", "", SegmentList{}},
      {"a record still being written is left out", "a.webm,0.000000,3.014000\nb.webm,3.014000,6.0",
       SegmentList{{"a.webm", {0, 3014}}}},
      {"so is a last record without its line feed", "a.webm,0.000000,3.014000\nb.webm,3.014000,6.014000",
       SegmentList{{"a.webm", {0, 3014}}}},
      {"a name listed twice gives no times", "a.webm,0,1\nb.webm,1,2\na.webm,2,3\na.webm,3,4\n",
       SegmentList{{"b.webm", {1000, 2000}}}},
      {"a record that does not end after it starts gives none", "a.webm,3.0,3.0\nb.webm,3,2\nc.webm,0,0.001\n",
       SegmentList{{"c.webm", {0, 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_segment_list(c.text), c.want) << c.what;
}

TEST(SegmentList, AnythingElseIsNoList) {
  // Every text here ends in a line feed, so none can be excused as a record still being written. A
  // single bad record discards the good ones before it.
  const ListCase cases[] = {
      {"not a list", "this is not a list\n", std::nullopt},
      {"two fields", "a.webm,0.0\n", std::nullopt},
      {"four fields", "a.webm,0,1,2\n", std::nullopt},
      {"an empty name", ",0,1\n", std::nullopt},
      {"an empty quoted name", "\"\",0,1\n", std::nullopt},
      {"a quote never closed", "\"a.webm,0,1\n", std::nullopt},
      {"text after a closing quote", "\"a\"b.webm,0,1\n", std::nullopt},
      {"a quote inside a bare name", "a\"b.webm,0,1\n", std::nullopt},
      {"a negative time", "a.webm,-1.0,1\n", std::nullopt},
      {"a sign", "a.webm,+1.0,2\n", std::nullopt},
      {"an exponent", "a.webm,0,1e3\n", std::nullopt},
      {"not a number", "a.webm,0,nan\n", std::nullopt},
      {"infinity", "a.webm,0,inf\n", std::nullopt},
      {"a blank", "a.webm, 0,1\n", std::nullopt},
      {"a dot without digits after it", "a.webm,0,1.\n", std::nullopt},
      {"no digits before the dot", "a.webm,.5,1\n", std::nullopt},
      {"more than nine whole digits", "a.webm,0,1000000000.0\n", std::nullopt},
      {"carriage return line ends", "a.webm,0,1\r\n", std::nullopt},
      {"a bad record after good ones", "a.webm,0,1\nb.webm,1,x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_segment_list(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace vantrel::video::testing
