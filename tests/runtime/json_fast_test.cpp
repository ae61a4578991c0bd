// The strict reader and the writer against nlohmann's own parser and serializer: the same texts
// taken, the same values built, the same texts refused with the same errors, the same output; and
// the member reader, which checks a whole document but builds one member.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/json.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::string_literals;
namespace j = json;

// nlohmann's own reading of a text (no duplicate check, no depth bound).
std::optional<nlohmann::json> reference(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string deep(int levels, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonFastReader, TakesWhatTheGuardedParserTakesAndBuildsTheSameValue) {
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"(  [ 1 , -2 , 0 , -0 , 3.5 , -0.0 , 1e3 , 1E-2 , 2.5e+10 ]  )",
      R"([18446744073709551615, -9223372036854775808, 9223372036854775807])",
      R"([18446744073709551616, -9223372036854775809, 1e-400, 4.9e-324])",  // beyond: read by nlohmann
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "x\u0000y", "caf)" "\xC3\xA9" R"("])",
      "\"\xF0\x9F\x98\x80 \xE2\x80\xA8 \x7F\"",
      R"({"\u0061":1,"b\"":2})",
      "\xEF\xBB\xBF{\"bom\":true}",  // a byte order mark: nlohmann skips it
      R"("")", "[]", "{}", "0", "true", "null",
      deep(128),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto want = reference(text);
    ASSERT_TRUE(want.has_value());
    auto strict = j::parse_strict(text);
    ASSERT_TRUE(strict.has_value()) << strict.error().message();
    EXPECT_EQ(*strict, *want);
    EXPECT_EQ(strict->dump(), want->dump());  // the same number kinds (integer, unsigned, float)
    auto ordered = j::parse_ordered_strict(text);
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(j::to_text(*ordered), nlohmann::ordered_json::parse(text).dump());
  }
}

// Every text here is refused by the strict reader, by the member reader too (wherever the fault
// lies: the member reader checks the whole text), with the error text the guarded parser gives.
TEST(JsonFastReader, RefusesWhatTheStrictReaderRefuses) {
  const std::string cases[] = {
      R"({"a":1} x)",                                     // text after the value
      R"({"a":1}})", R"({"a":1,})", R"([1,])", R"([1 2])", R"({"a" 1})", R"({a:1})", "{", "[", "",
      R"({"a":{"b":1,"b":2}})",                           // a key given twice, deep
      R"({"l":[{"id":"x","id":"y"}],"voicePreferences":{}})",
      R"({"voicePreferences":{},"voicePreferences":{}})",
      R"({"\u0061":1,"a":2})",                            // twice, once escaped
      R"([01])", R"([1.])", R"([.5])", R"([-])", R"([1e])", R"([+1])", R"([0x1])", R"([NaN])",
      R"([1e400])", R"([-1e400])",                        // beyond a double
      R"(["\x"])", R"(["\u12"])", R"(["\uDC00"])", R"(["\uD800"])", R"(["\uD800\u0041"])",
      "[\"a\nb\"]", "[\"a\tb\"]", "[\"a\0b\"]"s, "{\"a\":1}\0"s,
      "[\"\xC0\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\xE2\x82\"]", "[\"\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xE0\x80\xAF\"]",
      "\xEF\xBB{}", R"(tru)", R"([nul])", R"([True])",
      deep(129), "{\"a\":" + deep(128) + "}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto strict = j::parse_strict(text);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind(), ErrorKind::JsonError);
    auto ordered = j::parse_ordered_strict(text);
    ASSERT_FALSE(ordered.has_value());
    EXPECT_EQ(ordered.error().message(), strict.error().message());
    auto member = j::parse_strict_member(text, "voicePreferences");
    ASSERT_FALSE(member.has_value());
    EXPECT_EQ(member.error().message(), strict.error().message());
    // The lenient reader refuses the same texts, the keys given twice aside.
    if (strict.error().message().find("duplicate field") == std::string::npos) {
      EXPECT_FALSE(j::parse(text));
    }
  }
  EXPECT_EQ(j::parse(R"({"a":1,"a":2})")->at("a"), 2);
  EXPECT_EQ(j::parse_strict(R"({"a":{"b":1,"b":2}})").error().message(), "duplicate field `b` at a");
}

TEST(JsonFastReader, TheMemberOfALargeDocument) {
  std::string text = R"({"version":4,"voiceItems":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) text += ',';
    text += R"({"id":"v)" + std::to_string(i) + R"(","text":"caf\u00e9 \"quoted\" )" "\xE2\x82\xAC" R"(","n":)" +
            std::to_string(i) + "}";
  }
  text += R"(],"voicePreferences":{"languageCode":"de","hints":["a","b"]},"x":null})";
  auto member = j::parse_strict_member(text, "voicePreferences");
  ASSERT_TRUE(member.has_value());
  ASSERT_TRUE(member->has_value());
  EXPECT_EQ(**member, nlohmann::json::parse(text).at("voicePreferences"));
  EXPECT_EQ(j::parse_strict_member(text, "absent").value(), std::nullopt);
  EXPECT_EQ(j::parse_strict_member("[1]", "voicePreferences").value(), std::nullopt);
  // One bad byte anywhere, or a key given twice in any item, refuses the whole text.
  std::string bad = text;
  bad[bad.find("\xE2\x82\xAC", text.size() / 2) + 1] = 'x';
  EXPECT_FALSE(j::parse_strict_member(bad, "voicePreferences"));
  std::string twice = text;
  twice.replace(twice.find(R"("n":19)"), 4, R"("n":1,"n")");
  EXPECT_FALSE(j::parse_strict_member(twice, "voicePreferences"));
}

TEST(JsonFastWriter, WritesWhatNlohmannWrites) {
  const std::string texts[] = {
      "plain", "", "q\"b\\s/", "\b\f\n\r\t", "\x01\x1f\x7f", "x\0y"s, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xE2\x80\xA8",
      // not UTF-8: written with U+FFFD as nlohmann's replace handler does
      "a\x80" "b", "\xC3", "\xE2\x82", "\xE2\x82x", "\xC0\x80", "\xED\xA0\x80", "\xF5z", "ok\xFF\xFEok",
  };
  for (const auto& s : texts) {
    SCOPED_TRACE(testing::PrintToString(s));
    nlohmann::json value = {{"k", s}, {s, {1, 2.5, -3, nullptr, true}}};
    nlohmann::ordered_json ordered = {{s, s}, {"n", 0.1}};
    EXPECT_EQ(j::to_text(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(j::to_text(ordered), ordered.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // A large text round trip.
  std::string big;
  for (int i = 0; big.size() < 10'000'000; ++i) big += "{\"item\":" + std::to_string(i) + ",\"t\":\"\xC3\xA9\\n\"},";
  const std::string written = j::to_text(nlohmann::json(big));
  EXPECT_EQ(written, nlohmann::json(big).dump());
  auto read = j::parse_strict(written);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->get_ref<const std::string&>(), big);
}

// The text the writer returns holds no room beyond a small part of its length: neither the room a
// string's worst case would take (every byte an escape) nor that of a buffer grown by doubling.
TEST(JsonFastWriter, TheTextReturnedIsSizedToItsContent) {
  const std::string plain(1'000'000, 'a');
  const std::string escaped(100'000, '\x01');  // each written as \u0001
  struct Case {
    const char* what;
    nlohmann::json value;
  } cases[] = {
      {"one long string", plain},
      {"a long string in an object", {{"k", plain}}},
      {"a string of escapes", escaped},
      {"many short members", [] {
         nlohmann::json o;
         for (int i = 0; i < 20'000; ++i) o["k" + std::to_string(i)] = "v\n" + std::to_string(i);
         return o;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = j::to_text(c.value);
    EXPECT_EQ(text, c.value.dump());
    EXPECT_LE(text.capacity(), text.size() + text.size() / 4 + 64);
  }
}

// Bytes that need not be UTF-8 (file names, arguments) are carried exactly: UTF-8 as a string,
// anything else as its bytes; what is written reads back byte for byte, and a JSON text of it
// is always written (nothing throws).
TEST(JsonBytes, AnyBytesTravelExactly) {
  const std::string cases[] = {
      "", "plain", "caf\xC3\xA9", "{\"bytes\":\"41\"}",  // valid UTF-8, kept as strings
      "\xE9t\xE9.wav", "M\xFCsik/\xE9t\xE9.wav",           // Latin-1
      "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\0b"s + "\xFF", "\xC3",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const j::Value value = j::bytes_value(bytes);
    EXPECT_EQ(value.is_string(), j::valid_utf8(bytes));
    const std::string text = j::to_text(j::Value{{"name", value}});
    auto read = j::parse_strict(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(j::bytes_of((*read)["name"]), bytes);
  }
  EXPECT_EQ(j::to_text(j::bytes_value("\xE9t\xE9")), R"({"bytes":"e974e9"})");
  // Anything else is not bytes.
  for (const char* text : {"1", "null", "[]", R"({"bytes":"e"})", R"({"bytes":"zz"})", R"({"bytes":"E9"})",
                           R"({"bytes":"e9","more":1})", R"({"bytes":1})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(j::bytes_of(*j::parse(text)), std::nullopt);
  }
}

}  // namespace
}  // namespace vantrel::runtime
