/*
 * Renews the application JWT by posting it to the server and storing the replacement through
 * TokenManager. `ensure_fresh_token` decides from the `exp` claim whether a renewal is due and
 * hands over to `refresh_with_dedup`, which holds one process-wide lock around the retry loop in
 * `refresh_app_jwt_via_server`. That loop reads the token again under the lock, so it may send a
 * newer one than the one whose expiry was judged. The local test token, taken from the
 * environment, has its own early exits.
 */
#include "auth/token_refresh.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include <boost/url/parse.hpp>
#include <fmt/chrono.h>
#include <fmt/core.h>

#include "api_clients/http_client.hpp"
#include "models/user.hpp"
#include "runtime/log.hpp"
#include "auth/token_claims.hpp"

namespace vantrel::auth {

namespace {

using namespace std::chrono_literals;
using api_clients::HttpRequest;

const log::Logger* logger() { return log::get("app::auth::token_refresh"); }

// Decodes one UTF-8 code point at s[i]; returns its length, 0 for an invalid sequence.
std::size_t utf8_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // does not run past it.
  if (len == 0 || s.size() - i < len) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses code points written longer than needed, surrogates and values beyond U+10FFFF. C0 80
  // has length 2 but decodes to 0, below 0x80, so it is invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text with Unicode white space cut at both ends; none when it is not valid UTF-8.
std::optional<std::string> trimmed_utf8(std::string_view s) {
  // Recording offsets lets the end be trimmed by whole code points. For a space, a two-byte letter
  // and a space, the points are (0,1), (1,2), (3,1), and bytes 1 to 3 are kept. The whole text is
  // decoded first, so an invalid byte anywhere gives none.
  std::vector<std::pair<std::size_t, std::size_t>> points;  // offset, length
  std::vector<bool> space;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_at(s, i, cp);
    if (len == 0) return std::nullopt;
    points.emplace_back(i, len);
    space.push_back(is_unicode_space(cp));
    i += len;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && space[first]) ++first;
  while (last > first && space[last - 1]) --last;
  // Blank input gives an empty text, distinct from the none of invalid input; the token check
  // below tests for both.
  if (first == last) return std::string();
  std::size_t from = points[first].first;
  std::size_t to = points[last - 1].first + points[last - 1].second;
  return std::string(s.substr(from, to - from));
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The distribution excludes its upper bound, so `nextafter` moves that bound one step up to let
// 1.2 itself occur. Each thread has its own engine, so concurrent callers need no lock.
double jitter_factor() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.8, std::nextafter(1.2, 2.0));
  return dist(engine);
}

std::string duration_text(runtime::Duration d) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

// The static is initialised once even under concurrent first calls. Leaving it undestroyed means
// that a renewal still running at exit does not lose the lock it holds.
runtime::AsyncMutex& refresh_lock() {
  static auto* lock = new runtime::AsyncMutex();  // process-wide, never destroyed
  return *lock;
}

std::optional<std::string> configured_local_test_auth_token(std::string_view log_target) {
  auto enabled_raw = env_text("VANTREL_ENABLE_LOCAL_TEST_AUTH");
  if (!enabled_raw) return std::nullopt;
  auto enabled = trimmed_utf8(*enabled_raw);
  if (!enabled) return std::nullopt;
  for (auto& c : *enabled)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The switch is compared after trimming and ASCII lowercasing, so " TRUE " enables the test
  // token while "2" or an empty value does not.
  if (*enabled != "1" && *enabled != "on" && *enabled != "yes" && *enabled != "true") return std::nullopt;
  auto raw = env_text("VANTREL_LOCAL_TEST_AUTH_TOKEN");
  if (!raw) return std::nullopt;
  auto token = trimmed_utf8(*raw);
  if (!token || token->empty()) return std::nullopt;
  // The length is taken in bytes after trimming, so surrounding white space does not count towards
  // the 32.
  if (token->size() < 32) {
    log::get(log_target)->warn("VANTREL_LOCAL_TEST_AUTH_TOKEN is shorter than 32 characters and will be ignored");
    return std::nullopt;
  }
  return token;
}

bool is_localhost_server_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  if (!api_clients::authority_parsed_whole(url, parsed->encoded_authority())) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address().to_string() == "127.0.0.1";
    case boost::urls::host_type::ipv6: return parsed->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = parsed->host();
      // "localhost" has nine characters, so other lengths, such as "localhost." with its final
      // dot, are out before the comparison.
      if (host.size() != 9) return false;
      for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return host == "localhost";
    }
    default: return false;
  }
}

runtime::Duration calculate_backoff_delay(std::uint32_t attempt) {
  // Shifting a 64-bit value by 64 or more is undefined, and the product with 300 could wrap, so
  // both steps saturate. Indexes 0 to 4 give 300, 600, 1200, 2400 and 4800 ms; index 5 would give
  // 9600 and is cut to 5000.
  std::uint64_t base = attempt >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << attempt);
  std::uint64_t nominal = base > std::numeric_limits<std::uint64_t>::max() / 300 ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : base * 300;
  nominal = std::min<std::uint64_t>(nominal, 5000);
  // Jitter comes after the cap, so a wait can reach 6000 ms.
  auto ms = std::llround(static_cast<double>(nominal) * jitter_factor());
  return std::chrono::milliseconds(std::max<long long>(ms, 1));
}

runtime::Task<Status> ensure_fresh_token(RefreshContext ctx, std::int64_t threshold_seconds) {
  auto token = co_await ctx.tokens->get();
  if (!token) co_return fail(token.error());
  if (!*token) co_return Status{};
  if (auto local = configured_local_test_auth_token(); local && *local == **token) {
    logger()->debug("Skipping proactive refresh checks for configured localhost test auth token");
    co_return Status{};
  }
  // A token without a readable expiry skips this block and is renewed.
  if (auto exp = decode_exp(**token)) {
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(runtime::system_now().time_since_epoch()).count();
    // A past expiry counts as 0 seconds left. With a threshold of 300, a token with 300 seconds
    // left is renewed and one with 301 is not. The test for at least 1 keeps an expired token from
    // passing under a negative threshold.
    std::int64_t remaining = *exp > now ? *exp - now : 0;
    if (remaining >= 1 && remaining > threshold_seconds) co_return Status{};
  }
  logger()->debug("Token expiring within {} seconds, refreshing proactively", threshold_seconds);
  co_return co_await refresh_with_dedup(std::move(ctx));
}

runtime::Task<Status> refresh_with_dedup(RefreshContext ctx) {
  // The guard lives in the coroutine frame until the renewal ends, back-off waits included. A
  // caller that waited here then reads the token as the previous renewal left it and sends its own
  // request.
  auto guard = co_await refresh_lock().lock();
  logger()->debug("Acquired refresh lock, performing refresh");
  co_return co_await refresh_app_jwt_via_server(std::move(ctx));
}

runtime::Task<Status> refresh_app_jwt_via_server(RefreshContext ctx) {
  auto stored = co_await ctx.tokens->get();
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return fail(AppError::AuthError("No app JWT found"));
  // This copy is used for every attempt below; a token set elsewhere during the waits is not
  // picked up by the retries.
  std::string token = std::move(**stored);

  std::optional<std::string> server = ctx.server_url ? ctx.server_url() : std::nullopt;
  if (!server) co_return fail(AppError::ConfigError("No server URL configured. Please select a server region first."));
  // Here the test token is exempt only when the server is local, whereas `ensure_fresh_token`
  // skips it whatever the server.
  if (is_localhost_server_url(*server)) {
    if (auto local = configured_local_test_auth_token(); local && *local == token) {
      logger()->debug("Skipping refresh for configured localhost test auth token");
      co_return Status{};
    }
  }
  const std::string url = std::string(api_clients::trim_trailing_slashes(*server)) + "/api/auth0/refresh-app-token";

  for (std::uint32_t attempt = 0; attempt < kMaxRefreshAttempts; ++attempt) {
    // With four attempts, the index runs from 0 to 3 and there are at most three waits, nominally
    // 300, 600 and 1200 ms.
    const bool last = attempt + 1 == kMaxRefreshAttempts;
    auto reply = co_await ctx.http->send(HttpRequest::post(url).bearer(token));
    if (!reply) {
      // Only transport failures are worth repeating; other client errors end the renewal at the
      // first attempt.
      if (!reply.error().is_transport()) co_return fail(reply.error().to_app_error());
      if (last)
        co_return fail(
            reply.error().annotate(AppError::NetworkError(fmt::format("Failed to refresh token: {}", reply.error().message))));
      auto delay = calculate_backoff_delay(attempt);
      logger()->warn("Refresh attempt {}/{} failed with network error: {}. Retrying in {}", attempt + 1,
                     kMaxRefreshAttempts, reply.error().message, duration_text(delay));
      if (ctx.on_backoff) ctx.on_backoff(delay);
      co_await runtime::sleep_for(delay);
      continue;
    }
    const std::uint16_t status = reply->status;
    const bool retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
    // On the last attempt a retryable status passes this branch by: a fourth 503 ends in the
    // ExternalServiceError below, with its status as the cause.
    if (retryable && !last) {
      auto delay = calculate_backoff_delay(attempt);
      logger()->warn("Refresh attempt {}/{} returned retryable HTTP status {}. Retrying in {}", attempt + 1,
                     kMaxRefreshAttempts, api_clients::status_text(status), duration_text(delay));
      if (ctx.on_backoff) ctx.on_backoff(delay);
      co_await runtime::sleep_for(delay);
      continue;
    }
    if (status == 401) {
      logger()->warn("Refresh endpoint returned 401, clearing token");
      // Clearing signs the user out in memory and in the keychain. If it fails, the caller gets
      // that storage error instead of the AuthError.
      if (auto cleared = co_await ctx.tokens->set(std::nullopt); !cleared) co_return fail(cleared.error());
      co_return fail(AppError::AuthError("Refresh token invalid or expired").with_cause(RequestCause::http_status(401)));
    }
    if (reply->ok()) {
      // The body carries the new token: it is never logged.
      auto parsed = models::AuthDataResponse::parse(reply->body);
      if (!parsed)
        co_return fail(AppError::JsonError(fmt::format("Failed to parse refresh response: {}", parsed.error().message())));
      // `set` updates memory before the keychain, so a keychain failure is returned here although
      // memory already holds the new token.
      if (auto saved = co_await ctx.tokens->set(std::move(parsed->token)); !saved) co_return fail(saved.error());
      logger()->info("Token refreshed successfully");
      co_return Status{};
    }
    logger()->error("Token refresh failed with non-retryable HTTP status {}: {}", api_clients::status_text(status),
                    reply->body);
    co_return fail(AppError::ExternalServiceError(
                       fmt::format("Token refresh failed (HTTP {}): {}", api_clients::status_text(status), reply->body))
                       .with_cause(RequestCause::http_status(status)));
  }
  // Every path of the last attempt returns, so this is reached only if `kMaxRefreshAttempts` were
  // 0.
  co_return fail(AppError::InternalError("Token refresh ended without a result"));
}

}  // namespace vantrel::auth
