// Server-sent events: the framing table with the body split at every byte offset, and the
// reader over the fake server (acceptance, drops, malformed events in place, a body that ends
// inside an event, no second request).
#include <gtest/gtest.h>

#include "api_clients/sse.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {
namespace {

using fake_server::FakeServer;
using fake_server::Reply;
using namespace std::chrono_literals;

// Tests the parsing of server-sent event streams at two levels. The framing tests feed raw bytes
// to SseParser, which appends events, malformed markers and an oversize marker to a vector in body
// order, and compare that vector with a table. The reader tests queue replies on a fake HTTP
// server, and drain() pulls an SseReader over them until it ends, turning each report into a short
// string. A test has to queue its reply before it drains, and the server's request log then shows
// what was sent.
SseParsed ev(std::string type, std::string data, std::string id = "", std::optional<Milliseconds> retry = {}) {
  return SseEvent{std::move(type), std::move(data), std::move(id), retry};
}
SseParsed bad(std::string reason) { return SseMalformed{std::move(reason)}; }

// One table row: the body to feed, the items expected in order, the expected skipped() count and
// the expected result of finish().
struct FramingCase {
  const char* name;
  // A std::string rather than a C string, because one row holds a NUL byte and a C string would
  // end there.
  std::string body;
  std::vector<SseParsed> events;
  std::size_t skipped = 0;
  bool partial_dropped = false;
};

std::vector<FramingCase> framing_cases() {
  using namespace std::string_literals;
  // In the carry-over row, the first event sets id 7 and retry 1500. The second has the unreadable
  // retry "x1", so 1500 stays. The third has a bare "id", which clears the id but not the retry.
  // The byte order mark is a literal of its own because a hex escape takes every hex digit after
  // it, and the "da" of "data" would join it.
  return {
      {"lf", "data: hello\n\n", {ev("message", "hello")}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {ev("message", "a"), ev("message", "b")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("message", "a"), ev("message", "b")}},
      {"mixed line ends", "event: x\r\ndata: 1\rdata: 2\n\n", {ev("x", "1\n2")}},
      {"comments", ": ping\n\ndata: x\n: inside\n\n:\n", {ev("message", "x")}},
      {"one leading space dropped", "data:  two\n\ndata:none\n\n", {ev("message", " two"), ev("message", "none")}},
      {"multi-line data with an empty line", "data: a\ndata:\ndata: b\n\n", {ev("message", "a\n\nb")}},
      {"empty data not reported", "data\n\ndata:\n\nevent: x\n\ndata: y\n\n", {ev("message", "y")}},
      {"two empty data lines", "data\ndata\n\n", {ev("message", "\n")}},
      {"type reset after each event", "event: usage_update\ndata: 1\n\ndata: 2\n\n",
       {ev("usage_update", "1"), ev("message", "2")}},
      {"id and retry carry over", "id: 7\nretry: 1500\ndata: a\n\nretry: x1\ndata: b\n\nid\ndata: c\n\n",
       {ev("message", "a", "7", 1500ms), ev("message", "b", "7", 1500ms), ev("message", "c", "", 1500ms)}},
      {"unknown fields ignored", "foo: bar\ndata: a\nevent\n\n", {ev("message", "a")}},
      {"colon in the value kept", "data: a: b\n\n", {ev("message", "a: b")}},
      {"byte order mark", "\xEF\xBB\xBF" "data: a\n\n", {ev("message", "a")}},
      {"utf-8 data kept", "data: gr\xC3\xBC\xC3\x9F\n\n", {ev("message", "gr\xC3\xBC\xC3\x9F")}},
      {"done marker is data", "data: [DONE]\n\n", {ev("message", "[DONE]")}},
      {"malformed event reported in its place", "data: a\n\ndata: \xFF\xFE\n\ndata: ok\n\n",
       {ev("message", "a"), bad("bytes that are not UTF-8"), ev("message", "ok")}, 1},
      {"overlong encoding is malformed", "event: \xC0\xAF\ndata: x\n\ndata: ok\n\n",
       {bad("bytes that are not UTF-8"), ev("message", "ok")}, 1},
      {"id with NUL is malformed", "id: a\0b\ndata: x\n\ndata: y\n\n"s, {bad("an id containing NUL"), ev("message", "y")}, 1},
      // A malformed event takes its id and retry with it: the next event keeps those set before.
      {"malformed event's id dropped", "id: 3\ndata: a\n\nid: 4\nretry: 9\ndata: \xFF\n\ndata: ok\n\n",
       {ev("message", "a", "3"), bad("bytes that are not UTF-8"), ev("message", "ok", "3")}, 1},
      {"id that is not UTF-8 dropped", "id: \xFF\ndata: x\n\ndata: ok\n\n", {bad("bytes that are not UTF-8"), ev("message", "ok")}, 1},
      {"id after the malformed line dropped", "data: \xFF\nid: 5\n\ndata: ok\n\n", {bad("bytes that are not UTF-8"), ev("message", "ok")}, 1},
      {"id of an event without data persists", "id: 9\n\ndata: x\n\n", {ev("message", "x", "9")}},
      {"two malformed events in a row", "data: \xFF\n\ndata: \xC3\n\ndata: z\n\n",
       {bad("bytes that are not UTF-8"), bad("bytes that are not UTF-8"), ev("message", "z")}, 2},
      {"final event without its blank line dropped", "data: a\n\ndata: b\n", {ev("message", "a")}, 0, true},
      {"final line without its end dropped", "data: a\n\ndata: b", {ev("message", "a")}, 0, true},
      {"malformed final event without its blank line dropped", "data: a\n\ndata: \xFF\n", {ev("message", "a")}, 0, true},
      {"end after a CR is complete", "data: a\r\r", {ev("message", "a")}},
      {"empty body", "", {}},
  };
}

TEST(SseFraming, TableAtEverySplitOffset) {
  for (const auto& c : framing_cases()) {
    // Runs up to and including the size, so the first or the second feed is empty at the two ends.
    // An empty feed must change nothing.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SseParser parser;
      std::vector<SseParsed> got;
      parser.feed(std::string_view(c.body).substr(0, cut), got);
      parser.feed(std::string_view(c.body).substr(cut), got);
      // finish() is not handed the vector, so complete events must already have come out of
      // feed(). For "data: a\r\r" the parser cannot hold the event back to see whether a line feed
      // follows the last CR.
      bool dropped = parser.finish();
      EXPECT_EQ(got, c.events) << c.name << " split at " << cut;
      // Counts malformed events that were reported. One cut off before its blank line counts as a
      // dropped partial instead, so its row expects 0 here and true from finish().
      EXPECT_EQ(parser.skipped(), c.skipped) << c.name << " split at " << cut;
      EXPECT_EQ(dropped, c.partial_dropped) << c.name << " split at " << cut;
    }
    // Byte by byte.
    SseParser parser;
    std::vector<SseParsed> got;
    // Reaches states that a single cut cannot, such as the three bytes of the byte order mark
    // arriving in three separate feeds.
    for (char ch : c.body) parser.feed(std::string_view(&ch, 1), got);
    EXPECT_EQ(got, c.events) << c.name << " byte by byte";
    EXPECT_EQ(parser.finish(), c.partial_dropped) << c.name;
  }
}

// With bounds of 16 bytes a line and 32 bytes of data, at every split offset: what goes past a
// bound is reported once, and nothing after it is parsed.
TEST(SseFraming, ALineOrDataPastItsBoundEndsTheParse) {
  // The expected texts contain the bounds, so they must change together with the SseParser(16, 32)
  // built below.
  const SseParsed long_line = SseOversized{"a line longer than 16 bytes"};
  const SseParsed much_data = SseOversized{"an event with more than 32 bytes of data"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<SseParsed> events;
  };
  // The line bound counts the field name but not the line end: "data: 0123456789" is 6 + 10 = 16
  // bytes and passes, one more character makes 17. In the row one past the data bound, the empty
  // fourth data line adds only its joining line feed, 32 + 1 = 33. In the per-event row each event
  // holds 10 + 1 + 10 = 21 bytes, which would pass 32 only if the count ran on across events.
  const Case cases[] = {
      {"line at the bound", "data: 0123456789\n\n", {ev("message", "0123456789")}},
      {"line past the bound, never ended", "data: a\n\ndata: 0123456789a", {ev("message", "a"), long_line}},
      {"line past the bound, then events", "data: 0123456789a\n\ndata: b\n\n", {long_line}},
      {"comment past the bound", ": 0123456789abcdef\ndata: b\n\n", {long_line}},
      // 32 bytes: three lines of 10 and the two line feeds that join them.
      {"data at the bound", "data: 0123456789\ndata: 0123456789\ndata: 0123456789\n\n",
       {ev("message", "0123456789\n0123456789\n0123456789")}},
      {"data one past the bound", "data: 0123456789\ndata: 0123456789\ndata: 0123456789\ndata:\n\ndata: b\n\n",
       {much_data}},
      {"data past the bound", "data: 0123456789\ndata: 0123456789\ndata: 0123456789\ndata: 0\n\ndata: b\n\n",
       {much_data}},
      {"data bound per event", "data: 0123456789\ndata: 0123456789\n\ndata: 0123456789\ndata: 0123456789\n\n",
       {ev("message", "0123456789\n0123456789"), ev("message", "0123456789\n0123456789")}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SseParser parser(16, 32);
      std::vector<SseParsed> got;
      parser.feed(std::string_view(c.body).substr(0, cut), got);
      parser.feed(std::string_view(c.body).substr(cut), got);
      // A refusal ends the parse, so it can only be the last expected item. back() needs a
      // non-empty list, so a row without expected items must not be added here.
      const bool refused = std::holds_alternative<SseOversized>(c.events.back());
      // A complete, valid event after the refusal: if it were parsed, got would have one item too
      // many.
      if (refused) parser.feed("data: more\n\n", got);  // read no more
      EXPECT_EQ(got, c.events) << c.name << " split at " << cut;
      EXPECT_EQ(parser.oversized(), refused) << c.name;
    }
  }
}

// The data bound counts the event's data as reported: the line feeds between its data lines, none
// after the last. A single line at the bound is taken; the program's own 4 MiB bound likewise.
TEST(SseFraming, TheDataBoundHoldsAtTheBound) {
  // Parses the body in one feed. finish() is expected to return false even after a refusal, so the
  // rest of an oversized event does not count as a dropped partial.
  auto parse = [](std::size_t max_line, std::size_t max_data, const std::string& body) {
    SseParser parser(max_line, max_data);
    std::vector<SseParsed> got;
    parser.feed(body, got);
    EXPECT_FALSE(parser.finish());
    return got;
  };
  EXPECT_EQ(parse(64, 10, "data: 0123456789\n\n"), (std::vector<SseParsed>{ev("message", "0123456789")}));
  EXPECT_EQ(parse(64, 10, "data: 0123456789a\n\n"),
            (std::vector<SseParsed>{SseOversized{"an event with more than 10 bytes of data"}}));
  EXPECT_EQ(parse(64, 1, "data\ndata\n\n"),
            (std::vector<SseParsed>{ev("message", "\n")}));  // two empty lines: one byte

  // Exactly kSseMaxDataBytes over four lines (each within the line bound), then one byte more.
  const std::size_t piece = kSseMaxDataBytes / 4;
  // Builds one event of four data lines, the last with the given length. Its data is 3 * piece + 3
  // joining line feeds + last.
  auto body = [&](std::size_t last) {
    std::string b;
    for (int i = 0; i < 3; ++i) b += "data: " + std::string(piece, 'x') + "\n";
    return b + "data: " + std::string(last, 'y') + "\n\n";
  };
  // piece is 4194304 / 4 = 1048576, so a last line of piece - 3 makes up for the three line feeds
  // and gives exactly 4194304 bytes. The piece - 2 used further down gives 4194305.
  const auto at = parse(kSseMaxLineBytes, kSseMaxDataBytes, body(piece - 3));
  // These two checks stop the test before at[0] reads an empty vector or std::get throws on
  // another alternative.
  ASSERT_EQ(at.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<SseEvent>(at[0]));
  EXPECT_EQ(std::get<SseEvent>(at[0]).data.size(), kSseMaxDataBytes);
  EXPECT_EQ(parse(kSseMaxLineBytes, kSseMaxDataBytes, body(piece - 2)),
            (std::vector<SseParsed>{SseOversized{"an event with more than 4194304 bytes of data"}}));
}

// The media type is compared without regard to case and its parameters are ignored, but it must
// match as a whole: a longer name with the same beginning is refused.
TEST(SseFraming, ContentTypeAcceptance) {
  EXPECT_TRUE(is_event_stream_content_type("text/event-stream"));
  EXPECT_TRUE(is_event_stream_content_type("Text/Event-Stream; charset=utf-8"));
  EXPECT_FALSE(is_event_stream_content_type("application/json"));
  EXPECT_FALSE(is_event_stream_content_type("text/event-streams"));
  EXPECT_FALSE(is_event_stream_content_type(""));
}

// Pulls every report of one stream as a short text: "open 200", "event type|data", "end",
// "fail <kind> <message>".
std::vector<std::string> drain(std::shared_ptr<HttpClient> client, HttpRequest request, int extra_pulls = 1) {
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps its
  // parameters in its own frame across each co_await, while captures would stay in the closure
  // object.
  return runtime::block_on([](std::shared_ptr<HttpClient> c, HttpRequest r, int extra) -> runtime::Task<std::vector<std::string>> {
    SseReader reader(c, std::move(r));
    std::vector<std::string> out;
    // Caps the pulls, so a reader that never reports its end fails the comparison for lack of
    // "end" instead of hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
      SseReport report = co_await reader.next();
      if (auto* o = std::get_if<SseOpened>(&report)) {
        out.push_back("open " + std::to_string(o->status));
      } else if (auto* e = std::get_if<SseEvent>(&report)) {
        // The id and retry are left out of the text, so the reader tests do not check them; the
        // framing table does.
        out.push_back("event " + e->type + "|" + e->data);
      } else if (auto* f = std::get_if<SseFailure>(&report)) {
        // The kind is printed as its number. The tests below expect 0 for transport, 1 for status,
        // 2 for content type, 3 for a malformed event and 4 for a stream too large, so reordering
        // the enum breaks them. The loop goes on after a failure, since events can follow kind 3
        // and the other kinds must still be followed by "end".
        out.push_back("fail " + std::to_string(static_cast<int>(f->kind)) + " " + f->message);
      } else {
        out.push_back("end");
        break;
      }
    }
    // Pulling on after the end changes nothing and sends nothing.
    for (int i = 0; i < extra; ++i) {
      SseReport again = co_await reader.next();
      // The extra string makes the caller's comparison or size check fail.
      if (!std::holds_alternative<SseEnded>(again)) out.push_back("unexpected report after the end");
    }
    co_return out;
  }(std::move(client), std::move(request), extra_pulls));
}

// GoogleTest builds a new fixture for each test, so queued replies and the request log do not pass
// from one test to another. Within a test they add up.
class SseReaderTest : public ::testing::Test {
 protected:
  FakeServer server;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(HttpClientSettings::defaults());
  // Builds a new request on each call, as drain() moves it into the reader. The path must match
  // the one the replies are queued under.
  HttpRequest chat() { return HttpRequest::post(server.base_url() + "/api/llm/chat/completions").json(R"({"stream":true})"); }
};

TEST_F(SseReaderTest, BodySplitAtEveryOffsetGivesTheSameEvents) {
  // Mixes CRLF, LF and CR line ends and a comment, so some cuts fall inside a line end or between
  // the two data lines of one event.
  const std::string body = "event: stream_started\r\ndata: {\"requestId\":\"r\"}\r\n\r\n: keep-alive\n\ndata: one\ndata: two\r\rdata: [DONE]\n\n";
  const std::vector<std::string> expected = {"open 200", "event stream_started|{\"requestId\":\"r\"}",
                                             "event message|one\ntwo", "event message|[DONE]", "end"};
  // Unlike the framing loop, this leaves out both ends, so neither piece of the body is empty.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    server.enqueue("POST", "/api/llm/chat/completions", Reply::sse(body, {cut}));
    EXPECT_EQ(drain(client, chat(), 0), expected) << "split at " << cut;
  }
  auto log = server.requests("/api/llm/chat/completions");
  ASSERT_FALSE(log.empty());
  // chat() does not set this header, so it has to be added on the way out.
  EXPECT_EQ(log[0].header("Accept"), "text/event-stream");
}

TEST_F(SseReaderTest, StatusAndContentTypeAreChecked) {
  server.enqueue("POST", "/api/llm/chat/completions", Reply::text(500, "boom"));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"fail 1 Invalid status code: 500 Internal Server Error", "end"}));
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse("data: x\n\n").with_content_type("text/event-stream").with_header("X", "1"));
  // Queued together with the reply above, and the two are taken in order. The right content type
  // does not help here: a 201 is refused, although it is a success status.
  server.enqueue("POST", "/api/llm/chat/completions", Reply::json(201, "data: x\n\n").with_content_type("text/event-stream"));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"open 200", "event message|x", "end"}));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"fail 1 Invalid status code: 201 Created", "end"}));
  server.enqueue("POST", "/api/llm/chat/completions", Reply::json(200, "{}"));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"fail 2 Invalid content type: \"application/json\"", "end"}));
  server.enqueue("POST", "/api/llm/chat/completions", Reply::json(401, R"({"message":"expired"})"));
  // The failure carries only the status line; the "expired" text of the reply body does not appear
  // in it.
  auto unauthorized = drain(client, chat());
  ASSERT_EQ(unauthorized.size(), 2u);
  EXPECT_EQ(unauthorized[0], "fail 1 Invalid status code: 401 Unauthorized");
}

TEST_F(SseReaderTest, DropMidStreamIsReportedAndNeverResent) {
  const std::string body = "data: first\n\ndata: second\n\ndata: third\n\n";
  // The first event takes 13 bytes, so a close after 22 leaves 9 bytes of the second, "data: sec".
  // The first must be reported, the second must not, and the close must show as a failure rather
  // than a plain end.
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse(body, {5, 20}).closing_after(22));
  auto reports = drain(client, chat(), 3);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], "open 200");
  EXPECT_EQ(reports[1], "event message|first");
  // Only the kind is compared, as the rest of the message comes from the transport.
  EXPECT_TRUE(reports[2].starts_with("fail 0 ")) << reports[2];
  EXPECT_EQ(reports[3], "end");
  // Gives a late resend time to reach the server before the requests are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.request_count("/api/llm/chat/completions"), 1u) << "the request is not sent again";
}

TEST_F(SseReaderTest, BodyEndingInsideAnEventEndsNormallyWithoutThatEvent) {
  // Here the body is complete as far as HTTP goes, so the unfinished event is dropped without a
  // failure, unlike a connection lost midway.
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse("data: a\n\ndata: b\n"));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"open 200", "event message|a", "end"}));
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse("data: a\n\nevent: x\ndata: b"));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"open 200", "event message|a", "end"}));
  // An empty body still reports the opening, as the status and content type were accepted.
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse(""));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"open 200", "end"}));
}

TEST_F(SseReaderTest, MalformedEventIsReportedInItsPlaceAndTheStreamGoesOn) {
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse("data: \xFF\n\ndata: fine\n\n", {3}));
  EXPECT_EQ(drain(client, chat()), (std::vector<std::string>{"open 200", "fail 3 Malformed event: bytes that are not UTF-8",
                                                             "event message|fine", "end"}));
  EXPECT_EQ(server.request_count("/api/llm/chat/completions"), 1u) << "the request is not sent again";
}

TEST_F(SseReaderTest, ABodyThatNeverEndsALineIsRefusedAtTheBound) {
  // The second line passes the line bound without a line end, so it must be refused while it is
  // still arriving. The event before it is still delivered.
  const std::string endless = "data: a\n\ndata: " + std::string(kSseMaxLineBytes + 4096, 'x');
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse(endless));
  EXPECT_EQ(drain(client, chat(), 2),
            (std::vector<std::string>{"open 200", "event message|a",
                                      "fail 4 Event stream too large: a line longer than 4194304 bytes", "end"}));
  std::string many_lines = "data: a\n\n";
  // Each line has 1048576 bytes of data and stays within the line bound, so only the data bound
  // can refuse it. The fourth line brings the data to 4194304 plus 3 joining line feeds, which is
  // past the bound.
  const std::string line = "data: " + std::string(1 << 20, 'y') + "\n";
  while (many_lines.size() < kSseMaxDataBytes + 2 * line.size()) many_lines += line;
  server.enqueue("POST", "/api/llm/chat/completions", Reply::sse(many_lines + "\n"));
  EXPECT_EQ(drain(client, chat()),
            (std::vector<std::string>{"open 200", "event message|a",
                                      "fail 4 Event stream too large: an event with more than 4194304 bytes of data",
                                      "end"}));
}

TEST_F(SseReaderTest, NoServerIsATransportFailure) {
  FakeServer gone;
  // The address is taken while the server is still running; after stop() the request goes to a
  // port where it no longer answers.
  std::string url = gone.base_url() + "/api/llm/chat/completions";
  gone.stop();
  auto reports = drain(client, HttpRequest::post(url).json("{}"));
  // Just the failure and "end": without a response there is no "open" report.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].starts_with("fail 0 ")) << reports[0];
}

}  // namespace
}  // namespace vantrel::api_clients
