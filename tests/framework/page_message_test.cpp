// The page's invocation text read by the host, and the reply text written for the page, as the
// bridge protocol (frontend/NATIVE_BRIDGE.md) has them, a multi-megabyte argument included.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/page_message.hpp"
#include "runtime/json.hpp"

namespace vantrel::framework {
namespace {

using Json = nlohmann::json;

// What the relay posts: the page's message as text inside the envelope.
std::string envelope(const Json& message, const Json& origin = "vantrel://localhost") {
  return runtime::json::to_text(Json{{"origin", origin}, {"top", true}, {"text", runtime::json::to_text(message)}});
}

TEST(PageMessage, AnInvocationWithALargeArgumentArrivesWhole) {
  std::string value;
  for (int i = 0; value.size() < 4'000'000; ++i)
    value += "{\"id\":" + std::to_string(i) + ",\"text\":\"caf\xC3\xA9 \\\"\xE2\x80\xA8\\n\"},";
  const Json message = {{"kind", "invoke"}, {"id", 17}, {"key", "k1"}, {"cmd", "set_key_value_command"},
                        {"payload", {{"key", "state_v1"}, {"value", value}}}};
  auto read = read_page_message(envelope(message));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->id, 17);
  EXPECT_EQ(read->command, "set_key_value_command");
  EXPECT_EQ(read->source.invoke_key, "k1");
  EXPECT_EQ(read->source.origin, "vantrel://localhost");
  EXPECT_TRUE(read->source.top_frame);
  EXPECT_EQ(read->body.json().at("value").get_ref<const std::string&>(), value);

  // The reply carries it back escaped once, U+2028 written as an escape, and reads back whole.
  const std::string reply = reply_message_text(17, true, runtime::json::to_text(ReplyValue(value)));
  EXPECT_EQ(reply.find("\xE2\x80\xA8"), std::string::npos);
  auto parsed = Json::parse(reply);
  EXPECT_EQ(parsed.at("kind"), "reply");
  EXPECT_EQ(parsed.at("id"), 17);
  EXPECT_EQ(parsed.at("ok"), true);
  EXPECT_EQ(parsed.at("value").get_ref<const std::string&>(), value);
  EXPECT_EQ(reply_message_text(3, false, R"("Command x not found")"),
            R"({"kind":"reply","id":3,"ok":false,"error":"Command x not found"})");
}

TEST(PageMessage, WhatIsNotAnInvocationIsRefusedWithItsLine) {
  const std::string bridge = "IPC message refused: not a message of the page bridge";
  const std::string invocation = "IPC message refused: not an invocation";
  struct Case {
    std::string text;
    std::string line;  // the start of the line
  } cases[] = {
      {"not json", bridge},
      {R"({"origin":"x","top":true})", bridge},
      {R"({"origin":"x","top":true,"text":5})", bridge},
      {R"({"origin":"x","text":"a","text":"b"})", bridge},  // a key given twice
      {R"({"origin":"x","top":true,"text":"{oops"})", invocation + " ("},
      {envelope({{"kind", "invoke"}, {"id", 1}, {"cmd", "c"}}).replace(0, 1, "{\"x\":1,"), ""},  // still fine
      {envelope({{"kind", "event"}, {"id", 1}, {"cmd", "c"}}), invocation},
      {envelope({{"kind", "invoke"}, {"id", 1.5}, {"cmd", "c"}}), invocation},
      {envelope({{"kind", "invoke"}, {"id", 1}, {"cmd", 2}}), invocation},
      {envelope({{"kind", "invoke"}, {"id", 1}, {"cmd", "c"}, {"key", 3}}), invocation},
      // The largest id the reply can carry back is taken; one above it is refused, not wrapped.
      {envelope({{"kind", "invoke"}, {"id", std::numeric_limits<std::int64_t>::max()}, {"cmd", "c"}}), ""},
      {envelope({{"kind", "invoke"}, {"id", std::uint64_t{1} << 63}, {"cmd", "c"}}), "IPC message refused: its id"},
      {envelope({{"kind", "invoke"}, {"id", std::numeric_limits<std::uint64_t>::max()}, {"cmd", "c"}}),
       "IPC message refused: its id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_page_message(c.text);
    if (c.line.empty()) {
      EXPECT_TRUE(read.has_value());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with(c.line)) << read.error();
  }
  // A payload that is absent or null is an empty object.
  auto bare = read_page_message(envelope({{"kind", "invoke"}, {"id", 2}, {"cmd", "c"}, {"payload", nullptr}}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->body.json(), Json::object());
  EXPECT_EQ(bare->source.invoke_key, "");
}

TEST(PageMessage, ScriptSafeEscapesEveryLineEndOfAText) {
  const std::string ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
  struct Case {
    std::string text, safe;
  } cases[] = {
      {"", ""},
      {R"("plain")", R"("plain")"},
      {"\"a" + ls + "b" + ps + "\"", R"("a\u2028b\u2029")"},
      {"\"" + ls + ls + "\"", R"("\u2028\u2028")"},
      // Other characters of the same lead bytes stay as they are: an en dash, a bullet, and a lead at the end.
      {"\"\xE2\x80\x93\xE2\x80\xA2\xE2\x80\"", "\"\xE2\x80\x93\xE2\x80\xA2\xE2\x80\""},
      {"\xE2\x80\xE2\x80\xA9", "\xE2\x80\\u2029"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_safe(c.text), c.safe) << c.text;

  // A pasted text made of line ends: every one escaped, and the text reads back the same.
  std::string many = "\"";
  for (int i = 0; i < 400'000; ++i) many += i % 2 ? ls : ps;
  many += "\"";
  const std::string safe = script_safe(many);
  EXPECT_EQ(safe.find("\xE2\x80"), std::string::npos);
  EXPECT_EQ(safe.size(), 2 + 400'000 * 6u);
  EXPECT_EQ(Json::parse(safe).get<std::string>(), Json::parse(many).get<std::string>());
}

}  // namespace
}  // namespace vantrel::framework
