/*
 * Exercises the shared JSON reader and writer, and the RFC 3339 time functions, apart from any
 * product record. Two small local structs go through the same field reader that real records use,
 * which lets the tables pin down ranges, null handling, missing fields and error wording. Writer
 * tests cover float text, key order and absent values. Time tests format instants, parse the text
 * back and compare, then list texts that must be refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "runtime/json.hpp"
#include "runtime/rfc3339.hpp"

namespace vantrel::runtime {
namespace {

namespace j = json;

// A record of every field shape, to exercise the reader on its own.
struct Sample {
  // Takes 0 to 4294967295; a number outside that range is an invalid value, not a wrapped one.
  std::uint32_t count = 0;
  // May be missing or null, both of which leave it empty, but a number that is present must still
  // fit: 32768 is refused.
  std::optional<std::int16_t> small;
  // May be missing, which gives 0, but an explicit null is an error. This is the difference
  // between a defaulted and an optional field.
  std::int32_t counter = 0;
  float ratio = 0;
  std::vector<std::string> names;

  // Fields are declared on the reader one after another, and finish turns the outcome into either
  // the filled record or an error. Declaration order matters: {"ratio":1} lacks both count and
  // names, and the message names count because it is asked for first.
  static Result<Sample> from_json(const j::Value& v, std::string_view path = {}) {
    j::ObjectReader r(v, "Sample", path);
    Sample s;
    r.required("count", s.count).optional("small", s.small).defaulted("counter", s.counter, 0);
    r.required("ratio", s.ratio).required("names", s.names);
    // finish is called on an rvalue reader, so it is the last use of r, and the record is moved
    // into the result.
    return std::move(r).finish(std::move(s));
  }
};

// Nests Sample in a list so that errors from inside an element can be checked for the place they
// report.
struct Holder {
  std::vector<Sample> items;
  static Result<Holder> from_json(const j::Value& v, std::string_view path = {}) {
    j::ObjectReader r(v, "Holder", path);
    Holder h;
    r.required("items", h.items);
    return std::move(r).finish(std::move(h));
  }
};

// A key may repeat in sibling objects but not within one object. The message gives the repeated
// key, then the path of the object holding it, so {"items":[{"k":1},{"k":2,"k":3}]} reports
// items[1]. At the top level there is no path to give.
TEST(JsonReader, StrictParseRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":{"x":1},"b":{"x":2}})", ""},
      {R"({"items":[{"k":1},{"k":2,"k":3}]})", "duplicate field `k` at items[1]"},
      {R"([{"a":[1,{"b":0,"b":1}]}])", "duplicate field `b` at [0].a[1]"},
  };
  for (const auto& c : cases) {
    auto v = j::parse_strict(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(v.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().kind(), ErrorKind::JsonError);
    EXPECT_EQ(v.error().message(), c.error);
  }
  // The lenient reader keeps the later value; the ordered one refuses too.
  auto lenient = j::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)["a"], 2);
  EXPECT_FALSE(j::parse_ordered_strict(R"({"a":1,"a":2})").has_value());
  // Nesting is bounded: 128 levels read, 129 do not (by any of the readers).
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // nested(n) gives n opening and n closing brackets, so nested(2) is [[]].
  EXPECT_TRUE(j::parse_strict(nested(128)).has_value());
  // The third text puts 200 arrays inside an object, which shows the limit also holds when the
  // nesting does not start with an array.
  for (auto parsed : {j::parse_strict(nested(129)), j::parse(nested(129)), j::parse_strict("{\"a\":" + nested(200) + "}")}) {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().message().starts_with("recursion limit exceeded")) << parsed.error().message();
  }
  EXPECT_FALSE(j::parse_ordered_strict(nested(1000)).has_value());
  // Syntax errors and invalid UTF-8 are JSON errors.
  EXPECT_EQ(j::parse_strict("{\"a\":").error().kind(), ErrorKind::JsonError);
  // The byte 0xFF cannot occur in valid UTF-8, so reading fails here even though the writer
  // accepts such text.
  EXPECT_FALSE(j::parse_strict("\"\xff\"").has_value());
  // Anything but whitespace after a complete value is an error, so a valid prefix is not enough.
  EXPECT_FALSE(j::parse_strict(R"({"a":1} x)").has_value());
}

TEST(JsonReader, FieldRulesAndErrorTexts) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // "Invalid type" means the wrong kind of JSON value, "invalid value" an integer that does not
  // fit. Any number written with a point or exponent is floating, so 4096.0 and 4e3 are refused
  // for an integer field though both are whole, and 4e3 is reported as 4000.0. List elements are
  // named by index, as in names[1]. Key matching is case-sensitive: "Count" is an unknown key, so
  // count is missing.
  const Case cases[] = {
      {R"({"count":4294967295,"ratio":1,"names":[]})", ""},
      {R"({"count":1,"ratio":1,"names":[],"extra":{"deep":[1,2]}})", ""},
      {R"({"count":1,"small":null,"ratio":1,"names":[]})", ""},
      {R"({"count":4294967296,"ratio":1,"names":[]})",
       "invalid value: integer `4294967296`, expected u32 for field `count` in struct Sample"},
      {R"({"count":-1,"ratio":1,"names":[]})",
       "invalid value: integer `-1`, expected u32 for field `count` in struct Sample"},
      {R"({"count":4096.0,"ratio":1,"names":[]})",
       "invalid type: floating point `4096.0`, expected u32 for field `count` in struct Sample"},
      {R"({"count":4e3,"ratio":1,"names":[]})",
       "invalid type: floating point `4000.0`, expected u32 for field `count` in struct Sample"},
      {R"({"count":"1","ratio":1,"names":[]})",
       "invalid type: string \"1\", expected u32 for field `count` in struct Sample"},
      {R"({"count":1,"small":32768,"ratio":1,"names":[]})",
       "invalid value: integer `32768`, expected i16 for field `small` in struct Sample"},
      {R"({"count":1,"counter":null,"ratio":1,"names":[]})",
       "invalid type: null, expected i32 for field `counter` in struct Sample"},
      {R"({"count":1,"ratio":"1","names":[]})",
       "invalid type: string \"1\", expected f32 for field `ratio` in struct Sample"},
      {R"({"count":1,"ratio":1,"names":["a",2]})",
       "invalid type: integer `2`, expected a string for field `names[1]` in struct Sample"},
      {R"({"ratio":1})", "missing field `count` in struct Sample"},
      {R"({"count":1,"ratio":1})", "missing field `names` in struct Sample"},
      {R"({"count":null,"ratio":1,"names":[]})",
       "invalid type: null, expected u32 for field `count` in struct Sample"},
      {R"([1,2])", "invalid type: sequence, expected struct Sample"},
      {R"({"Count":1,"ratio":1,"names":[]})", "missing field `count` in struct Sample"},
  };
  for (const auto& c : cases) {
    auto s = j::decode_text<Sample>(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(s.has_value()) << c.text << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().kind(), ErrorKind::JsonError);
    EXPECT_EQ(s.error().message(), c.error) << c.text;
  }
}

TEST(JsonReader, NestedRecordsNameTheirPlace) {
  // Only the second item lacks names, so the place must be items[1], counting from zero.
  auto bad = j::decode_text<Holder>(R"({"items":[{"count":1,"ratio":1,"names":[]},{"count":1,"ratio":1}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "missing field `names` in struct Sample at items[1]");
  // The element itself has the wrong kind, so the message names no field, only the expected struct
  // and its place.
  auto wrong = j::decode_text<Holder>(R"({"items":[true]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "invalid type: boolean `true`, expected struct Sample at items[0]");
  // A list of records can be the top-level value too; the counter left out of the text comes back
  // as 0.
  auto list = j::decode_text<std::vector<Sample>>(R"([{"count":2,"ratio":0.5,"names":["x"]}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].count, 2u);
  EXPECT_EQ((*list)[0].counter, 0);
  EXPECT_EQ((*list)[0].names, std::vector<std::string>{"x"});
}

TEST(JsonReader, FloatsNarrowAndIntegersAreAccepted) {
  // 1e39 is above the largest float, about 3.4e38, and becomes infinity instead of failing.
  // Integers have no such leniency and are refused when out of range.
  auto s = j::decode_text<Sample>(R"({"count":1,"ratio":1e39,"names":[]})");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isinf(s->ratio));
  s = j::decode_text<Sample>(R"({"count":1,"ratio":-1e39,"names":[]})");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isinf(s->ratio) && s->ratio < 0);
  s = j::decode_text<Sample>(R"({"count":1,"ratio":3,"names":[]})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ratio, 3.0f);
  // Round to nearest at the top of the range: just below the halfway point stays finite.
  EXPECT_EQ(j::narrow_to_float(3.40282356e38), std::numeric_limits<float>::max());
  // This value lies halfway between the largest float and the next power of two, 2^128. Ties go to
  // the even neighbour, which here means infinity.
  EXPECT_TRUE(std::isinf(j::narrow_to_float(3.4028235677973366e38)));
}

TEST(JsonWriter, ShortestFloatFormsAndNonFiniteAsNull) {
  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep a ".0", so they read back as floating values. Exponents have a sign and at
  // least two digits, as in 1e-07.
  const Case cases[] = {
      {0.7f, "0.7"},  {1.0f, "1.0"}, {0.1f, "0.1"}, {-2.5f, "-2.5"}, {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"}, {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j::float_text(c.value), c.text);
    // Goes through a JSON value as well, because 0.7f widened to double is about 0.69999998807907
    // and must still be written as 0.7.
    EXPECT_EQ(j::to_text(j::float_value(c.value)), c.text);
  }
  EXPECT_EQ(j::double_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(j::double_text(-std::numeric_limits<double>::infinity()), "null");
  // Every float's written text reads back as the same float.
  for (float f : {0.7f, 0.3f, 1.1f, 123456.789f, 1.17549435e-38f, 2.0f / 3.0f}) {
    // The parsed number is held as a double, so the check narrows it again before comparing. The
    // list includes the smallest normal float and 2/3, which has no exact decimal form.
    auto back = j::parse(j::float_text(f));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(static_cast<float>(back->get<double>()), f);
  }
}

TEST(JsonWriter, ObjectWriterKeepsOrderAndNullsOrOmitsAbsentValues) {
  std::optional<std::string> none;
  std::optional<std::int64_t> some = -5;
  // An empty optional given to field is written as null, while field_if_present leaves the key
  // out. "z" goes in before "a" to show that keys keep insertion order and are not sorted, and the
  // list checks that floats inside containers get the short form too.
  auto obj = j::ObjectWriter()
                 .field("z", 1)
                 .field("a", none)
                 .field_if_present("omitted", none)
                 .field_if_present("m", some)
                 .field("list", std::vector<float>{0.7f})
                 .take();
  EXPECT_EQ(j::to_text(obj), R"({"z":1,"a":null,"m":-5,"list":[0.7]})");
  // Text that is not UTF-8 is still written.
  EXPECT_EQ(j::to_text(j::Value(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(Rfc3339, FormatsUtcWithNumericOffsetAndShortestFraction) {
  using namespace std::chrono;
  const sys_days day = 2024y / 5 / 1;
  const auto base = rfc3339::SysTime(day) + 12h + 30min + 45s;
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing. So 120ms gives .120
  // rather than .12, and 100ns needs all nine digits.
  const Case cases[] = {
      {0ns, "2024-05-01T12:30:45+00:00"},
      {120ms, "2024-05-01T12:30:45.120+00:00"},
      {1ms, "2024-05-01T12:30:45.001+00:00"},
      {123456us, "2024-05-01T12:30:45.123456+00:00"},
      {123456789ns, "2024-05-01T12:30:45.123456789+00:00"},
      {100ns, "2024-05-01T12:30:45.000000100+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339::format_utc(base + c.extra), c.text);
    auto back = rfc3339::parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    // Comparing instants rather than text shows that parsing keeps every nanosecond.
    EXPECT_EQ(*back, base + c.extra);
  }
  EXPECT_EQ(rfc3339::format_utc(rfc3339::SysTime(sys_days(1970y / 1 / 1))), "1970-01-01T00:00:00+00:00");
  // This instant is half a second before the epoch, a negative count. Seconds must be rounded
  // down, not toward zero, or it would show as 1970-01-01.
  EXPECT_EQ(rfc3339::format_utc(rfc3339::SysTime(sys_days(1969y / 12 / 31)) + 23h + 59min + 59s + 500ms),
            "1969-12-31T23:59:59.500+00:00");
  // The clock's value changes with each run, so only the fixed offset suffix can be checked.
  EXPECT_TRUE(rfc3339::now_utc().ends_with("+00:00"));
}

TEST(Rfc3339, ParsesOffsetsAndRefusesMalformedTexts) {
  using namespace std::chrono;
  // 29 February exists in 2024, so this date also proves that leap days are accepted.
  const auto noon = rfc3339::SysTime(sys_days(2024y / 2 / 29)) + 12h;
  EXPECT_EQ(rfc3339::parse("2024-02-29T12:00:00Z"), noon);
  EXPECT_EQ(rfc3339::parse("2024-02-29t12:00:00z"), noon);
  // The offset is subtracted to reach UTC: 14:30 minus 02:30 is 12:00. The next line goes the
  // other way, 07:00 plus 05:00.
  EXPECT_EQ(rfc3339::parse("2024-02-29T14:30:00+02:30"), noon);
  EXPECT_EQ(rfc3339::parse("2024-02-29T07:00:00-05:00"), noon);
  // A space may stand in for the T, and .5 means 500 milliseconds, not 5.
  EXPECT_EQ(rfc3339::parse("2024-02-29 12:00:00.5+00:00"), noon + 500ms);
  // Covers days the calendar lacks, hour 24, a missing offset, a point without digits, more than
  // nine fraction digits, an offset without its colon, surrounding spaces, and year or month
  // fields that are too short.
  for (const char* bad : {"", "2024-02-30T12:00:00Z", "2023-02-29T12:00:00Z", "2024-02-29T24:00:00Z",
                          "2024-02-29T12:00:00", "2024-02-29T12:00:00.Z", "2024-02-29T12:00:00.1234567890Z",
                          "2024-02-29T12:00:00+0200", "2024-02-29T12:00:00Z ", " 2024-02-29T12:00:00Z",
                          "24-02-29T12:00:00Z", "2024-2-29T12:00:00Z"}) {
    EXPECT_FALSE(rfc3339::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantrel::runtime
