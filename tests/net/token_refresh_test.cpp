// Token freshness and renewal against the fake server, with back-off on a fast clock.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "headless/scoped_env.hpp"
#include "auth/token_claims.hpp"
#include "auth/token_refresh.hpp"
#include "fake_server.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::auth {
namespace {

using namespace std::chrono_literals;
using fake_server::FakeServer;
using fake_server::make_jwt;
using fake_server::Reply;
using platform::testing::MemoryKeychain;

constexpr const char* kRefreshPath = "/api/auth0/refresh-app-token";

using vantrel::test_support::ScopedEnv;

// Each test gets its own server, keychain and manager. A renewal reads the token from the manager,
// posts it to the server and stores the answer through the manager again, while on_backoff records
// the waits between attempts.
class RefreshTest : public ::testing::Test {
 protected:
  // A hundred times faster than real time: a back-off of 1440 ms passes in about 14 ms.
  void SetUp() override { runtime::set_time_scale(0.01); }
  void TearDown() override {
    runtime::set_time_scale(1.0);
    runtime::set_system_now_override(std::nullopt);
  }

  // Builds the context around the fixture's manager and client. An empty url stands for a user who
  // has not chosen a server. The hook below captures this, so a context must not be used after the
  // fixture is gone.
  RefreshContext context(std::optional<std::string> url) {
    RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = http;
    ctx.server_url = [url] { return url; };
    ctx.on_backoff = [this](runtime::Duration d) {
      // The hook is called from the renewal coroutine, which need not run on the test's thread, so
      // the list is filled under a lock.
      std::lock_guard lock(mutex);
      backoffs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    };
    return ctx;
  }
  RefreshContext context() { return context(server.base_url()); }

  Status refresh() { return runtime::block_on(refresh_with_dedup(context())); }
  Status ensure(std::int64_t threshold = kFreshnessThresholdSeconds) {
    return runtime::block_on(ensure_fresh_token(context(), threshold));
  }
  // Dereferences the result without a check, so it relies on the read succeeding. The hour-long
  // limits of the manager keep a lock time-out out of the way.
  std::optional<std::string> token() { return *runtime::block_on(tokens->get()); }
  // A failed ASSERT here leaves this helper but not the calling test, which goes on with the
  // failure recorded.
  void store(std::string t) { ASSERT_TRUE(runtime::block_on(tokens->set(std::move(t)))); }

  FakeServer server;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  // Generous waits, so that the fast clock never turns a busy machine into a storage time-out.
  std::shared_ptr<TokenManager> tokens =
      std::make_shared<TokenManager>(keychain, TokenManagerLimits{std::chrono::hours(1), std::chrono::hours(1)});
  std::shared_ptr<api_clients::HttpClient> http =
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state());
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> backoffs;
};

TEST_F(RefreshTest, ThreeUnavailableAnswersThenSuccessBacksOffThreeTimes) {
  store("old.token.a");
  // Queued replies are used up first. The fourth request finds the queue empty and gets the issued
  // token.
  for (int i = 0; i < 3; ++i) server.enqueue("POST", kRefreshPath, Reply::text(503, "busy"));
  server.set_issued_token("renewed.token.b");
  auto started = runtime::now();
  ASSERT_TRUE(refresh());
  auto took = runtime::now() - started;
  auto log = server.requests(kRefreshPath);
  ASSERT_EQ(log.size(), 4u);
  for (const auto& r : log) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.bearer(), "old.token.a") << "every attempt carries the token read at the start";
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(token(), "renewed.token.b");
  EXPECT_EQ(keychain->secret("vantrel", "default"), "renewed.token.b");
  ASSERT_EQ(backoffs.size(), 3u);
  // The windows are 300, 600 and 1200 ms with 20 % either way: 300 gives 240 to 360, 600 gives 480
  // to 720, 1200 gives 960 to 1440.
  EXPECT_GE(backoffs[0], 240ms);
  EXPECT_LE(backoffs[0], 360ms);
  EXPECT_GE(backoffs[1], 480ms);
  EXPECT_LE(backoffs[1], 720ms);
  EXPECT_GE(backoffs[2], 960ms);
  EXPECT_LE(backoffs[2], 1440ms);
  // The waits really happened (on the scaled clock).
  EXPECT_GE(took, backoffs[0] + backoffs[1] + backoffs[2]);
}

TEST_F(RefreshTest, FourUnavailableAnswersEndWithTheFourthStatus) {
  store("old.token.a");
  // One reply more than the limit needs: were there a fifth attempt, it would find a 503 too and
  // show up in the request count.
  for (int i = 0; i < 5; ++i) server.enqueue("POST", kRefreshPath, Reply::text(503, "busy"));
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ExternalServiceError);
  EXPECT_EQ(r.error().message(), "Token refresh failed (HTTP 503 Service Unavailable): busy");
  EXPECT_EQ(server.request_count(kRefreshPath), 4u);
  // Waits lie between attempts, so four attempts make three waits and none follows the last.
  EXPECT_EQ(backoffs.size(), 3u);
  EXPECT_EQ(token(), "old.token.a");
}

TEST_F(RefreshTest, RetryableAndNonRetryableStatuses) {
  store("old.token.a");
  server.enqueue("POST", kRefreshPath, Reply::text(408, "slow"));
  server.enqueue("POST", kRefreshPath, Reply::text(429, "later"));
  server.set_issued_token("renewed");
  ASSERT_TRUE(refresh());
  // Both 408 and 429 are retried: two refused attempts and the one that succeeds make three.
  EXPECT_EQ(server.request_count(kRefreshPath), 3u);

  server.clear_log();
  // The two waits of the first half are still in the list and would hide whether the 400 caused
  // one.
  backoffs.clear();
  server.enqueue("POST", kRefreshPath, Reply::json(400, R"({"message":"bad"})"));
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(Token refresh failed (HTTP 400 Bad Request): {"message":"bad"})");
  EXPECT_EQ(server.request_count(kRefreshPath), 1u);
  EXPECT_TRUE(backoffs.empty());
  EXPECT_EQ(token(), "renewed");
}

// A 401 is final: there is no retry, and the token is removed from memory and from the keychain.
// The other failures in these tests leave it in place.
TEST_F(RefreshTest, UnauthorizedClearsMemoryAndKeychain) {
  store("revoked.token");
  server.enqueue("POST", kRefreshPath, Reply::json(401, R"({"message":"expired"})"));
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::AuthError);
  EXPECT_EQ(r.error().message(), "Refresh token invalid or expired");
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(keychain->entry_count(), 0u);
  EXPECT_EQ(server.request_count(kRefreshPath), 1u);
}

TEST_F(RefreshTest, TransportFailureOnEveryAttempt) {
  store("old.token.a");
  // A server is started and stopped just to get an address at which nothing listens any more.
  FakeServer gone;
  std::string url = gone.base_url();
  gone.stop();
  auto r = runtime::block_on(refresh_with_dedup(context(url)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NetworkError);
  EXPECT_TRUE(r.error().message().starts_with("Failed to refresh token: ")) << r.error().message();
  // A failed connection is retried like a 503, with three waits before the error is returned.
  EXPECT_EQ(backoffs.size(), 3u);
  EXPECT_EQ(token(), "old.token.a");
}

TEST_F(RefreshTest, MalformedSuccessBodyKeepsTheToken) {
  store("old.token.a");
  // Valid JSON with a token, but without the user, tokenType and expiresIn that the full answers
  // below carry. The answer is refused as a whole, so "x" is not stored.
  server.enqueue("POST", kRefreshPath, Reply::json(200, R"({"token":"x"})"));
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::JsonError);
  EXPECT_TRUE(r.error().message().starts_with("Failed to parse refresh response: ")) << r.error().message();
  EXPECT_EQ(token(), "old.token.a");
}

// Each half lacks one thing: first the token with a server URL present, then the URL with a token
// present. Both must end before a request is sent.
TEST_F(RefreshTest, MissingTokenOrServerUrlSendsNothing) {
  auto no_token = refresh();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().kind(), ErrorKind::AuthError);
  EXPECT_EQ(no_token.error().message(), "No app JWT found");
  store("t");
  auto no_url = runtime::block_on(refresh_with_dedup(context(std::nullopt)));
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().kind(), ErrorKind::ConfigError);
  EXPECT_EQ(no_url.error().message(), "No server URL configured. Please select a server region first.");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RefreshTest, TrailingSlashesOfTheServerUrlAreCut) {
  store("t");
  // With two extra slashes, plain joining would ask for a path that begins with three. The server
  // has to see the exact path.
  ASSERT_TRUE(runtime::block_on(refresh_with_dedup(context(server.base_url() + "//"))));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, kRefreshPath);
}

// The fake server's own plain http address is accepted in the other tests, so the refusal depends
// on the host. An empty back-off list shows that it is not retried, and the message must not carry
// the token.
TEST_F(RefreshTest, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  store("secret.token");
  auto r = runtime::block_on(refresh_with_dedup(context("http://api.example.com")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SecurityError);
  EXPECT_EQ(r.error().message().find("secret.token"), std::string::npos);
  EXPECT_TRUE(backoffs.empty());
  EXPECT_EQ(token(), "secret.token");
}

TEST_F(RefreshTest, ConcurrentRenewalsRunOneAfterTheOther) {
  store("first.token");
  // The first renewal is slow; the second must wait for it and carry the token it stored.
  auto slow = Reply::json(200, R"({"user":{"id":"u","email":"e","name":null,"role":"r"},"token":"second.token",)"
                               R"("tokenType":"Bearer","expiresIn":3600})");
  slow.delay = 80ms;
  server.enqueue("POST", kRefreshPath, slow);
  server.enqueue("POST", kRefreshPath,
                 Reply::json(200, R"({"user":{"id":"u","email":"e","name":null,"role":"r"},"token":"third.token",)"
                                  R"("tokenType":"Bearer","expiresIn":3600})"));
  // Back to real speed, so that the runtime's timers are not shortened a hundredfold while the
  // first answer is held back for 80 ms.
  runtime::set_time_scale(1.0);
  auto results = runtime::block_on([](RefreshContext ctx) -> runtime::Task<int> {
    auto ok = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      runtime::spawn([ctx, ok, done]() -> runtime::Task<void> {
        if (co_await refresh_with_dedup(ctx)) ++*ok;
        // Counted after ok, so once done reaches 2 both results are already in ok.
        ++*done;
      });
    }
    while (*done < 2) co_await runtime::sleep_for(5ms);
    co_return ok->load();
  }(context()));
  EXPECT_EQ(results, 2);
  auto log = server.requests(kRefreshPath);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].bearer(), "first.token");
  // The bearers prove the order: "second.token" exists only once the first renewal has stored it,
  // so the second request cannot have been prepared earlier.
  EXPECT_EQ(log[1].bearer(), "second.token");
  EXPECT_EQ(token(), "third.token");
}

// Two renewals start with the same token. The one that goes first gets the 401 and clears it; the
// other reads the token only after its wait, finds none and ends without a request.
TEST_F(RefreshTest, WaiterAfterARefusedRenewalFindsNoToken) {
  store("revoked");
  auto refused = Reply::json(401, "{}");
  refused.delay = 50ms;
  server.enqueue("POST", kRefreshPath, refused);
  runtime::set_time_scale(1.0);
  auto messages = runtime::block_on([](RefreshContext ctx) -> runtime::Task<std::vector<std::string>> {
    auto out = std::make_shared<std::vector<std::string>>();
    auto m = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      runtime::spawn([ctx, out, m, done]() -> runtime::Task<void> {
        auto r = co_await refresh_with_dedup(ctx);
        {
          // The two tasks may finish on different threads, so the shared vector needs the lock.
          // The counter rises after the push, so the vector is complete when the loop below ends.
          std::lock_guard lock(*m);
          out->push_back(r ? "ok" : r.error().message());
        }
        ++*done;
      });
    }
    while (*done < 2) co_await runtime::sleep_for(5ms);
    co_return *out;
  }(context()));
  // Either task may report first; sorting makes the comparison independent of that.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"No app JWT found", "Refresh token invalid or expired"}));
  EXPECT_EQ(server.request_count(kRefreshPath), 1u);
}

// A token is renewed when 300 s or less are left: t + 300 is renewed, t + 301 is not. A token
// whose expiry cannot be read is renewed as well.
TEST_F(RefreshTest, EnsureFreshTokenAroundTheThreshold) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  // Fixes the wall clock at the same second as t, so that the one-second steps around the
  // threshold do not depend on how fast the test runs.
  runtime::set_system_now_override(now);
  const std::int64_t t = 1'800'000'000;
  struct Case {
    const char* name;
    std::string token;
    bool renews;
  } cases[] = {
      {"299 s left", make_jwt(t + 299), true},
      {"300 s left", make_jwt(t + 300), true},
      {"301 s left", make_jwt(t + 301), false},
      {"an hour left", make_jwt(t + 3600), false},
      {"expired", make_jwt(t - 10), true},
      {"expiring now", make_jwt(t), true},
      {"two parts", "abc.def", true},
      {"four parts", "a.b.c.d", true},
      {"not base64", "a.!!!.c", true},
  };
  for (const auto& c : cases) {
    store(c.token);
    server.clear_log();
    server.set_issued_token(make_jwt(t + 3600));
    ASSERT_TRUE(ensure()) << c.name;
    EXPECT_EQ(server.request_count(kRefreshPath), c.renews ? 1u : 0u) << c.name;
    EXPECT_EQ(token() != c.token, c.renews) << c.name;
  }
}

TEST_F(RefreshTest, EnsureFreshTokenSignedOutAndLocalTestToken) {
  // With no token stored there is nothing to keep fresh, and that is a success. A direct renewal
  // in the same state fails with "No app JWT found".
  ASSERT_TRUE(ensure());
  EXPECT_EQ(server.request_count(), 0u);

  const std::string local = "local-test-token-0123456789abcdef";  // 33 bytes, not a JWT
  // Blanks and a line feed around the values, and capitals in the switch, must not matter: the
  // stored token is still recognized as the configured one.
  ScopedEnv enable("VANTREL_ENABLE_LOCAL_TEST_AUTH", " TRUE ");
  ScopedEnv value("VANTREL_LOCAL_TEST_AUTH_TOKEN", "  " + local + "\n");
  store(local);
  ASSERT_TRUE(ensure());
  EXPECT_EQ(server.request_count(), 0u) << "the local test token is never renewed proactively";
  // A renewal against a local server succeeds without a request for it.
  ASSERT_TRUE(runtime::block_on(refresh_with_dedup(context("http://localhost:" + std::to_string(server.port())))));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(token(), local);
  // Another stored token is renewed as usual.
  store("abc.def");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(server.request_count(kRefreshPath), 1u);
}

TEST(DecodeExp, Table) {
  // Base64url encoder without padding. Bytes enter buf from the right and leave in groups of six
  // bits; older bits shifted out at the top of buf have already been written.
  auto b64 = [](std::string_view s) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buf = 0;
    int bits = 0;
    for (unsigned char c : s) {
      buf = (buf << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += a[(buf >> bits) & 63];
      }
    }
    // Two or four bits may be left over; they are moved to the top of a last group and filled up
    // with zeros. Ten bytes are 80 bits: 13 full characters and 2 bits, so 14 characters.
    if (bits > 0) out += a[(buf << (6 - bits)) & 63];
    return out;
  };
  auto jwt = [&](std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + b64(payload) + ".sig"; };
  EXPECT_EQ(decode_exp(jwt(R"({"exp":1700000000})")), 1700000000);
  EXPECT_EQ(decode_exp(jwt(R"({"exp":-5,"sub":"x"})")), -5);
  // The largest 64-bit value is still read, and one more is refused instead of being wrapped or
  // rounded.
  EXPECT_EQ(decode_exp(jwt(R"({"exp":9223372036854775807})")), INT64_MAX);
  EXPECT_EQ(decode_exp(jwt(R"({"exp":9223372036854775808})")), std::nullopt);
  // The claim has to be written as an integer. A fraction or an exponent is refused even where the
  // value is whole, and so is a number in quotes.
  EXPECT_EQ(decode_exp(jwt(R"({"exp":1700000000.0})")), std::nullopt);
  EXPECT_EQ(decode_exp(jwt(R"({"exp":1.7e9})")), std::nullopt);
  EXPECT_EQ(decode_exp(jwt(R"({"exp":"1700000000"})")), std::nullopt);
  EXPECT_EQ(decode_exp(jwt(R"({"sub":"x"})")), std::nullopt);
  EXPECT_EQ(decode_exp(jwt(R"([1,2])")), std::nullopt);
  EXPECT_EQ(decode_exp(jwt("not json")), std::nullopt);
  EXPECT_EQ(decode_exp("a.b"), std::nullopt);
  EXPECT_EQ(decode_exp("a.b.c.d"), std::nullopt);
  // The number of parts is right here, but the payload is empty and so is not JSON.
  EXPECT_EQ(decode_exp(".."), std::nullopt);
  // Padding and non-zero trailing bits are decode errors.
  std::string payload = b64(R"({"exp":1})");  // 12 characters: no padding needed
  EXPECT_EQ(decode_exp("h." + payload + ".s"), 1);
  std::string odd = b64(R"({"exp":12})");  // 14 characters: would take "==" padding
  EXPECT_EQ(decode_exp("h." + odd + ".s"), 12);
  EXPECT_EQ(decode_exp("h." + odd + "==.s"), std::nullopt);
  std::string bad_tail = odd;
  // The last character holds the two low bits of "}", which are 01, and four zero bits: 010000, or
  // "Q". One further is "R", 010001, whose last bit belongs to no byte.
  bad_tail.back() = static_cast<char>(bad_tail.back() + 1);
  EXPECT_EQ(decode_exp("h." + bad_tail + ".s"), std::nullopt);
}

// The base is 300 ms doubled per attempt and capped at 5000, then varied by 20 %. Attempt 4 gives
// 4800, so 3840 to 5760; attempt 5 would give 9600 and is cut to 5000, so 4000 to 6000. The rows
// from 63 on make sure that the doubling does not overflow into a short or zero delay.
TEST(Backoff, DelaysLieInTheirWindowsAndAreNeverZero) {
  struct Case {
    std::uint32_t attempt;
    int low, high;
  } cases[] = {{0, 240, 360}, {1, 480, 720}, {2, 960, 1440}, {3, 1920, 2880}, {4, 3840, 5760},
               {5, 4000, 6000}, {10, 4000, 6000}, {63, 4000, 6000}, {64, 4000, 6000}, {100, 4000, 6000}};
  for (const auto& c : cases) {
    std::set<long long> seen;
    for (int i = 0; i < 200; ++i) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(calculate_backoff_delay(c.attempt)).count();
      EXPECT_GE(ms, c.low) << c.attempt;
      EXPECT_LE(ms, c.high) << c.attempt;
      seen.insert(ms);
    }
    // The narrowest window, 240 to 360 ms, has 121 whole values, so 200 random draws give far more
    // than 10 different ones.
    EXPECT_GT(seen.size(), 10u) << "each call draws afresh";
  }
}

TEST(LocalTestToken, EnvironmentRules) {
  // 32 characters is the shortest length accepted; the table has a row with 31 that is refused.
  const std::string t32(32, 'x');
  // The switch accepts true, 1, on and yes in either case, but not "y" or "enabled". Trimming
  // covers Unicode blanks: \xE2\x80\x83 is an em space. The byte \xFF is not valid UTF-8, so that
  // token is refused although it is long enough.
  struct Case {
    std::optional<std::string> enable;
    std::optional<std::string> token;
    std::optional<std::string> expected;
  } cases[] = {
      {" TRUE ", t32, t32},          {"1", t32, t32},
      {"on", "\t" + t32 + " ", t32}, {"Yes", t32, t32},
      {"enabled", t32, std::nullopt}, {"y", t32, std::nullopt},
      {std::nullopt, t32, std::nullopt}, {"true", std::nullopt, std::nullopt},
      {"true", "   ", std::nullopt},  {"true", std::string(31, 'x'), std::nullopt},
      {"true", "\xFF" + t32, std::nullopt}, {"\xE2\x80\x83true\xE2\x80\x83", t32, t32},
  };
  for (const auto& c : cases) {
    ScopedEnv enable("VANTREL_ENABLE_LOCAL_TEST_AUTH", c.enable);
    ScopedEnv token("VANTREL_LOCAL_TEST_AUTH_TOKEN", c.token);
    EXPECT_EQ(configured_local_test_auth_token(), c.expected) << c.enable.value_or("<unset>");
  }
}

TEST(LocalServerUrl, Table) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://LOCALHOST:8080/api", true}, {"http://127.0.0.1/", true},  {"http://[::1]:3000", true},
      {"https://localhost", true},         {"http://127.0.0.2", false},  {"http://localhost.example.com", false},
      {"not a url", false},                {"https://api.vantrel.app", false}, {"file:///tmp/x", false},
      {"http://127.0.0.1.example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_localhost_server_url(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace vantrel::auth
