// The libcurl client against the fake server on loopback.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "api_clients/http_client.hpp"
#include "closed_port.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::api_clients {
namespace {

using fake_server::closed_port;
using fake_server::FakeServer;
using fake_server::Reply;
using namespace std::chrono_literals;

// Runs HttpClient over real loopback connections: a case queues replies on the fake server, blocks
// on the client's coroutine, then checks the result and often the requests the server logged.
// googletest builds a new fixture for every TEST_F, so queued replies, the request log and pooled
// connections do not pass from one case to the next. Cases that queue a hanging reply release it
// before they end. The streaming cases use open() and next_chunk() instead of send(). Near the
// end, a few plain TESTs check the bearer destination rule, the status texts and the header check
// without the server.
class HttpClientTest : public ::testing::Test {
 protected:
  // The server outlives the client so that pooled connections close from the client's side.
  FakeServer server;
  // Held by shared_ptr so that the coroutine lambdas below can take a copy and keep the client
  // alive while they are suspended.
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(HttpClientSettings::server());

  // Blocks until the request has ended. HTTP and network failures come back as the error side of
  // the result; only a cancelled wait throws, as a later case shows.
  HttpResult<HttpResponse> send(HttpRequest r) { return runtime::block_on(client->send(std::move(r))); }
  std::string url(std::string_view path) { return server.base_url() + std::string(path); }
};

TEST_F(HttpClientTest, GetAndPostJson) {
  server.enqueue("GET", "/api/auth/userinfo", Reply::json(200, R"({"id":"u"})").with_header("X-Reply", "yes"));
  auto got = send(HttpRequest::get(url("/api/auth/userinfo")).header("X-Title", "Vantrel Desktop"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"id":"u"})");
  // The reply set X-Reply and the lookup asks for x-reply, so header lookup has to ignore letter
  // case.
  EXPECT_EQ(got->header("x-reply"), "yes");
  EXPECT_EQ(got->header("Content-Type"), "application/json");

  server.enqueue("POST", "/api/models/estimate-cost", Reply::json(201, R"({"ok":true})"));
  auto posted = send(HttpRequest::post(url("/api/models/estimate-cost")).json(R"({"modelId":"m"})"));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 201);
  EXPECT_TRUE(posted->ok());

  auto log = server.requests();
  // An ASSERT, because log[0] and log[1] below would be out of range on a shorter log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("X-Title"), "Vantrel Desktop");
  EXPECT_FALSE(log[0].header("User-Agent")) << "the server clients send no User-Agent";
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, R"({"modelId":"m"})");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  // libcurl can add Expect: 100-continue to a POST by itself and then hold the body back for an
  // interim reply, so its absence is checked here.
  EXPECT_FALSE(log[1].header("Expect"));
}

TEST_F(HttpClientTest, BodylessPostCarriesNoContentType) {
  auto got = send(HttpRequest::post(url("/api/auth0/refresh-app-token")).bearer("tok"));
  ASSERT_TRUE(got) << got.error().message;
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, "");
  // libcurl labels a POST as application/x-www-form-urlencoded unless told otherwise, so this
  // holds only while the client suppresses that default.
  EXPECT_FALSE(log[0].header("Content-Type"));
  // The zero length is still stated, which tells the server that no body follows.
  EXPECT_EQ(log[0].header("Content-Length"), "0");
  EXPECT_EQ(log[0].bearer(), "tok");
}

TEST_F(HttpClientTest, HeadersGoOutInTheGivenOrderAndNonSuccessIsAResponse) {
  server.enqueue("GET", "/x", Reply::text(503, "busy"));
  auto got = send(HttpRequest::get(url("/x")).header("A-First", "1").header("B-Second", "2"));
  // An HTTP error status is on the value side: the server did answer. Callers have to look at
  // status or ok() to notice a 503.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, "busy");
  EXPECT_FALSE(got->ok());
}

TEST_F(HttpClientTest, ConnectionIsReusedAcrossRequests) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(HttpRequest::get(url("/api/auth/userinfo"))));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  // The remote port is the client's end of the TCP connection, so equal ports mean that one
  // connection served the requests. They run one after another, which lets each find the
  // connection idle again.
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
  EXPECT_EQ(log[1].remote_port, log[2].remote_port);

  // A second client has a pool of its own.
  HttpClient other(HttpClientSettings::server());
  ASSERT_TRUE(runtime::block_on(other.send(HttpRequest::get(url("/api/auth/userinfo")))));
  EXPECT_NE(server.requests().back().remote_port, log[0].remote_port);
}

TEST_F(HttpClientTest, ConcurrentRequestsAllComplete) {
  // Eight replies wait on the same path, one for each request, and the delay makes the transfers
  // overlap.
  for (int i = 0; i < 8; ++i) server.enqueue("GET", "/slow", Reply::json(200, std::to_string(i)).with_delay(50ms));
  // The lambda captures nothing: client and URL are parameters, which are copied into the
  // coroutine frame and so live as long as the coroutine itself.
  auto results = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<int> {
    std::vector<std::shared_ptr<std::optional<HttpResult<HttpResponse>>>> outs;
    // Shared by the spawned tasks and this coroutine, and atomic so that the count is right
    // whichever threads the tasks run on.
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) {
      auto slot = std::make_shared<std::optional<HttpResult<HttpResponse>>>();
      outs.push_back(slot);
      runtime::spawn([c, u, slot, done]() -> runtime::Task<void> {
        slot->emplace(co_await c->send(HttpRequest::get(u)));
        // Counted only after the slot is filled, so once the waiting loop reads 8, all the slots
        // can be read. A task that ended by an exception would not be counted and the loop would
        // go on waiting.
        ++*done;
      });
    }
    while (*done < 8) co_await runtime::sleep_for(5ms);
    int ok = 0;
    // A slot counts only if it was filled, its result is not an error and the status is 200.
    for (auto& o : outs)
      if (o->has_value() && o->value() && o->value()->status == 200) ++ok;
    co_return ok;
  }(client, url("/slow")));
  EXPECT_EQ(results, 8);
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectFailure) {
  auto got = send(HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailureKind::Connect);
  EXPECT_TRUE(got.error().is_transport());
  EXPECT_FALSE(got.error().message.empty());
  // A failed connect maps to HttpError, while the time-out case below maps to NetworkError, so the
  // two stay apart after the conversion to AppError.
  EXPECT_EQ(got.error().to_app_error().kind(), ErrorKind::HttpError);
  // Told from a refusal by its words: a start whose token check cannot reach the server keeps the
  // token (the page counts "connection" as a failure that may pass), and a stream cut this way
  // keeps its text.
  EXPECT_NE(got.error().to_app_error().display().find("connection"), std::string::npos)
      << got.error().to_app_error().display();
}

TEST_F(HttpClientTest, TotalTimeoutIsATimeoutFailure) {
  server.enqueue("GET", "/hang", Reply::hanging());
  HttpRequest r = HttpRequest::get(url("/hang"));
  // Set on the request itself, so it applies to this transfer only.
  r.timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto got = send(std::move(r));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailureKind::Timeout);
  EXPECT_EQ(got.error().to_app_error().kind(), ErrorKind::NetworkError);
  // Far above the 200 ms limit, to leave room for a slow machine. The reply does not end by
  // itself, so returning at all shows that the time-out worked.
  EXPECT_LT(took, 5s);
  server.release_hanging();

  // The settings' total time-out applies when the request sets none.
  HttpClientSettings quick;
  quick.total_timeout = 150ms;
  HttpClient short_client(quick);
  server.enqueue("GET", "/hang", Reply::hanging());
  auto again = runtime::block_on(short_client.send(HttpRequest::get(url("/hang"))));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpFailureKind::Timeout);
  server.release_hanging();
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskStopsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  server.enqueue("GET", "/hang", Reply::hanging());
  auto winner = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<int> {
    // The operator cancels the loser and waits for it to end before it returns. The index is 0 if
    // the request finished first and 1 if the timer did.
    auto raced = co_await (c->send(HttpRequest::get(u)) || runtime::sleep_for(100ms));
    co_return static_cast<int>(raced.index());
  }(client, url("/hang")));
  EXPECT_EQ(winner, 1) << "the timer wins";
  // The aborted transfer leaves the multi handle promptly.
  for (const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
       client->active_transfers() > 0 && std::chrono::steady_clock::now() < hang;)
    std::this_thread::sleep_for(5ms);
  // The hanging reply is released only below, so a transfer that had not been aborted would still
  // be counted here.
  EXPECT_EQ(client->active_transfers(), 0u);
  server.release_hanging();
  // The client keeps working afterwards.
  EXPECT_TRUE(send(HttpRequest::get(url("/api/auth/userinfo"))));
}

TEST_F(HttpClientTest, ACancelledRequestEndsWithOperationAbortedLikeEveryCancelledWait) {
  using namespace boost::asio::experimental::awaitable_operators;
  server.enqueue("GET", "/hang", Reply::hanging());
  auto seen = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<std::string> {
    std::string outcome = "not ended";
    // The lambda captures by reference and its coroutine reads c, u and outcome through the lambda
    // object. It is therefore a named local, which outlives the coroutine; a temporary lambda
    // would leave it with dangling captures.
    auto watched = [&]() -> runtime::Task<void> {
      try {
        (void)co_await c->send(HttpRequest::get(u));
        outcome = "completed";
      } catch (const boost::system::system_error& e) {
        outcome = e.code() == boost::asio::error::operation_aborted ? "operation_aborted" : e.code().message();
        // Rethrown so that the race sees the request end as cancelled; swallowing the exception
        // would make it look like a normal completion.
        throw;
      }
    };
    auto request = watched();
    co_await (std::move(request) || runtime::sleep_for(100ms));
    // Both sides have ended by now, since the race also waits for the side it cancelled, so
    // outcome holds its final text.
    co_return outcome;
  }(client, url("/hang")));
  EXPECT_EQ(seen, "operation_aborted");
  server.release_hanging();
}

TEST_F(HttpClientTest, WithTimeoutAbandonsAHangingRequestAndFreesItsTransfer) {
  server.enqueue("GET", "/api/auth/userinfo", Reply::hanging());
  auto started = std::chrono::steady_clock::now();
  auto got = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<bool> {
    // The reply holds no value when the 150 ms pass first.
    auto reply = co_await runtime::with_timeout(std::chrono::milliseconds(150), c->send(HttpRequest::get(u)));
    co_return reply.has_value();
  }(client, url("/api/auth/userinfo")));
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the request itself never ends
  // The abort reaches the client's thread right after.
  for (const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
       client->active_transfers() > 0 && std::chrono::steady_clock::now() < hang;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client->active_transfers(), 0u);
  server.release_hanging();
}

TEST_F(HttpClientTest, MultipartPartsArriveInOrderWithTheirMetadata) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vantrel-net-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {  // also when an assertion ends the test early
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      // The error_code overload does not throw on a file system error; an exception leaving a
      // destructor would end the program.
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto file = dir / "clip.webm";
  std::string video(300000, '\0');
  // 7 shares no factor with 256, so each full run of 256 bytes holds every byte value once, zero
  // and line breaks included; for example i = 37 gives 259, stored as 3. Handling the file as text
  // or as a C string would change it.
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the client opens it.
  std::ofstream(file, std::ios::binary).write(video.data(), static_cast<std::streamsize>(video.size()));

  // The parts mix text, bytes in memory and a file. The bytes part gives its length of 6
  // explicitly, because building the string from the literal alone would stop at the zero byte
  // after RIFF.
  auto got = send(HttpRequest::post(url("/api/llm/video/analyze"))
                      .bearer("tok")
                      .multipart({
                          MultipartPart::text("prompt", "What happens?"),
                          MultipartPart::text("durationMs", "-5"),
                          MultipartPart::bytes("file", std::string("RIFF\0\1", 6), "note.wav", "audio/wav"),
                          MultipartPart::from_file("video", file, "video/webm"),
                          MultipartPart::text("language", ""),
                      }));
  ASSERT_TRUE(got) << got.error().message;
  auto log = server.requests("/api/llm/video/analyze");
  ASSERT_EQ(log.size(), 1u);
  const auto& parts = log[0].parts;
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "prompt");
  EXPECT_EQ(parts[0].content, "What happens?");
  EXPECT_EQ(parts[1].name, "durationMs");
  EXPECT_EQ(parts[1].content, "-5");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "note.wav");
  EXPECT_EQ(parts[2].content_type, "audio/wav");
  EXPECT_EQ(parts[2].content, std::string("RIFF\0\1", 6));
  EXPECT_EQ(parts[3].name, "video");
  // No file name was passed for this part; the one sent is the last component of the path.
  EXPECT_EQ(parts[3].filename, "clip.webm");
  EXPECT_EQ(parts[3].content_type, "video/webm");
  EXPECT_EQ(parts[3].content, video);
  EXPECT_EQ(parts[4].name, "language");
  // An empty text part is still sent, not dropped.
  EXPECT_EQ(parts[4].content, "");
  EXPECT_TRUE(log[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));

  // The file does not exist, so the request cannot be built. That is reported as InvalidRequest
  // and not as a network failure.
  auto missing = send(HttpRequest::post(url("/x")).multipart({MultipartPart::from_file("f", dir / "none.wav", "audio/wav")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HttpFailureKind::InvalidRequest);
}

TEST_F(HttpClientTest, FormAndQueryEncoding) {
  // The slashes that end the base are dropped, so exactly one stands before p. In values a space
  // becomes %20, & becomes %26, / becomes %2F and + becomes %2B, while ~ stays as it is.
  EXPECT_EQ(build_url("http://h//", "/p", {{"q", "a b&c"}, {"r", "x/y+z~"}}), "http://h/p?q=a%20b%26c&r=x%2Fy%2Bz~");
  EXPECT_EQ(build_url("http://h", "/p"), "http://h/p");
  EXPECT_EQ(trim_trailing_slashes("https://h///"), "https://h");

  auto got = send(HttpRequest::get(build_url(server.base_url(), "/auth0/poll-status", {{"pid", "a b"}})));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 204);
  auto log = server.requests();
  EXPECT_EQ(log.back().query, "pid=a%20b");
  EXPECT_EQ(log.back().param("pid"), "a b");

  ASSERT_TRUE(send(HttpRequest::post(url("/oauth/token")).form({{"grant_type", "authorization_code"}, {"code", "a b/c"}})));
  log = server.requests("/oauth/token");
  ASSERT_EQ(log.size(), 1u);
  // Form encoding writes a space as +, unlike the %20 of the query string above.
  EXPECT_EQ(log[0].body, "grant_type=authorization_code&code=a+b%2Fc");
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, StreamedBodyArrivesPieceByPiece) {
  // The numbers are offsets from the start where the body is cut: "first|" ends at 6, "second|" at
  // 13, and the rest is "third".
  Reply r = Reply::sse("first|second|third", {6, 13});
  // The pause keeps the pieces apart on the wire; sent back to back, they could reach the client
  // joined.
  r.chunk_delay = 30ms;
  server.enqueue("POST", "/api/llm/chat/completions", r);
  auto pieces = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto stream = co_await c->open(HttpRequest::post(u).json("{}"));
    if (!stream) co_return out;
    out.push_back(std::to_string(stream->status()) + " " + std::string(stream->header("content-type").value_or("")));
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      // An error and a normal end both leave the loop. The first has no result; the second is a
      // result that holds no chunk.
      if (!chunk || !*chunk) break;
      out.push_back(**chunk);
    }
    co_return out;
  }(client, url("/api/llm/chat/completions")));
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "200 text/event-stream");
  EXPECT_EQ(pieces[1], "first|");
  EXPECT_EQ(pieces[2], "second|");
  EXPECT_EQ(pieces[3], "third");
}

TEST_F(HttpClientTest, AnAbortedStreamStillTellsItsStatusAndHeaders) {
  Reply r = Reply::sse("first|second", {6});
  // Long enough that the body is still incomplete when the stream is aborted.
  r.chunk_delay = 200ms;
  server.enqueue("POST", "/api/llm/chat/completions", r);
  auto seen = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<std::string> {
    auto stream = co_await c->open(HttpRequest::post(u).json("{}"));
    if (!stream) co_return "open failed";
    stream->abort();
    // After abort() this must be the error side. A normal end would be a result without a chunk
    // and would read as " more" below.
    auto next = co_await stream->next_chunk();
    co_return std::to_string(stream->status()) + " " + std::string(stream->header("content-type").value_or("")) +
              (next ? " more" : " closed");
  }(client, url("/api/llm/chat/completions")));
  EXPECT_EQ(seen, "200 text/event-stream closed");
}

TEST_F(HttpClientTest, ConnectionDroppedMidBodyIsATransportFailure) {
  // The connection closes after 100 of the 1000 body bytes. The 200 status has arrived by then,
  // yet send() gives a failure and not a shortened response.
  server.enqueue("GET", "/cut", Reply::json(200, std::string(1000, 'x')).closing_after(100));
  auto got = send(HttpRequest::get(url("/cut")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailureKind::Transport);

  Reply chunked = Reply::sse("data: a\n\ndata: b\n\n", {9});
  // The first piece, "data: a" with its two line feeds, is 9 bytes long. Closing after 12 lets 3
  // bytes of the second through, which is the "dat" expected below.
  chunked.close_after = 12;
  server.enqueue("GET", "/cut", chunked);
  auto result = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<std::string> {
    auto stream = co_await c->open(HttpRequest::get(u));
    if (!stream) co_return "open failed";
    std::string seen;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      // The text read so far is kept in front of the failure's name, to show that bytes received
      // before the cut are still delivered.
      if (!chunk) co_return seen + "|" + std::string(failure_kind_name(chunk.error().kind));
      if (!*chunk) co_return seen + "|end";
      seen += **chunk;
    }
  }(client, url("/cut")));
  EXPECT_EQ(result, "data: a\n\ndat|transport");
}

TEST_F(HttpClientTest, LargeStreamedBodyIsReadIntactThroughBackPressure) {
  std::string big(3 << 20, '\0');
  // The pattern repeats every 26 bytes, which does not divide a power of two. A lost or doubled
  // 16384-byte block would shift the letters by 4 and show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.enqueue("GET", "/big", Reply::json(200, big));
  auto got = runtime::block_on([](std::shared_ptr<HttpClient> c, std::string u) -> runtime::Task<std::string> {
    auto stream = co_await c->open(HttpRequest::get(u));
    if (!stream) co_return "";
    // A slow reader: the transfer pauses while its buffer is full.
    co_await runtime::sleep_for(200ms);
    auto all = co_await stream->read_all();
    // A failed read becomes an empty string, which the size check then reports.
    co_return all ? *all : std::string();
  }(client, url("/big")));
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(got == big);
}

TEST(BearerDestination, OnlyHttpsOrLoopbackHttpReceivesTokens) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/x", true},     {"HTTPS://api.example.com", true},
      {"http://127.0.0.1:8080/x", true},       {"http://localhost:3000", true},
      {"http://LOCALHOST/x", true},            {"http://[::1]:9000/x", true},
      {"http://127.0.0.2/x", true},            {"http://api.example.com/x", false},
      {"http://localhost.example.com/", false}, {"http://10.0.0.1/", false},
      {"http://0.0.0.0:80/", false},           {"ftp://127.0.0.1/", false},
      {"not a url", false},                    {"http://127.1/", false},
      // A host that only begins like a loopback address is a remote host.
      {"http://127.0.0.1.example.com:80/x", false}, {"http://127.0.0.1.example.com/", false},
      {"http://localhost@127.0.0.1.example.com/", false},
  };
  for (const auto& c : cases) {
    auto verdict = check_bearer_destination(c.url);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.url;
  }
  auto refused = check_bearer_destination("http://api.example.com/api/x?secret=1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("api.example.com"), std::string::npos);
  // The message names the host but must not repeat the query, which may hold secrets.
  EXPECT_EQ(refused.error().find("secret"), std::string::npos);
}

TEST_F(HttpClientTest, BearerToAForbiddenDestinationIsRefusedBeforeSending) {
  // The host is loopback and so allowed; the ftp scheme alone causes the refusal. The port is the
  // fake server's, so a request sent in spite of the check would be logged.
  auto got = send(HttpRequest::get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x").bearer("secret-token"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailureKind::InsecureDestination);
  EXPECT_FALSE(got.error().is_transport());
  EXPECT_EQ(got.error().to_app_error().kind(), ErrorKind::SecurityError);
  EXPECT_EQ(got.error().message.find("secret-token"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
  // Without a token the same client may talk plain http anywhere it is pointed.
  EXPECT_TRUE(send(HttpRequest::get(url("/api/auth/userinfo"))));
}

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(408), "408 Request Timeout");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  // A status without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

TEST(HttpHeaders, InjectedLineBreaksAreRefused) {
  HttpClient client;
  // Sent as it stands, the value would end its line and add a second header, X-B. The kind is
  // InvalidRequest and not Connect, so the check comes before any attempt to reach the port.
  auto got = runtime::block_on(client.send(HttpRequest::get("http://127.0.0.1:1/").header("X-A", "v\r\nX-B: w")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpFailureKind::InvalidRequest);
}

}  // namespace
}  // namespace vantrel::api_clients
