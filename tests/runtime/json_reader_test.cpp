// The strict JSON reader's end of input: a NUL byte is not the end of the text.

#include <gtest/gtest.h>

#include <string>

#include "runtime/json.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::string_literals;
namespace j = json;

TEST(JsonReader, ANulByteIsASyntaxErrorLikeTrailingText) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"message":"ok"})", true},
      {R"({"message":"ok"} {"message":"evil"})", false},  // trailing text, for comparison
      {"{\"message\":\"ok\"}\0{\"message\":\"evil\"}"s, false},
      {"{\"message\":\"ok\"}\0"s, false},
      {"\0{\"message\":\"ok\"}"s, false},
      {"[1,\0 2]"s, false},
      {"{\"a\":\"x\0y\"}"s, false},          // a raw NUL inside a string is not JSON either
      {R"({"a":"x\u0000y"})", true},            // the escaped form is
      {"  {\"a\":1}  \n"s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto strict = j::parse_strict(c.text);
    auto lenient = j::parse(c.text);
    auto ordered = j::parse_ordered_strict(c.text);
    EXPECT_EQ(strict.has_value(), c.accepted);
    EXPECT_EQ(lenient.has_value(), c.accepted);
    EXPECT_EQ(ordered.has_value(), c.accepted);
    if (!c.accepted) {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().kind(), ErrorKind::JsonError);
    }
  }
  auto nul = j::parse_strict("{\"message\":\"ok\"}\0{}"s);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "syntax error at byte 16: a NUL byte is not JSON");
  EXPECT_EQ(j::parse_strict(R"({"a":"x\u0000y"})")->at("a").get<std::string>(), "x\0y"s);
}

}  // namespace
}  // namespace vantrel::runtime
