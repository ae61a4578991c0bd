// Credentials travel only to https or to this machine: the requests that carry them in a header
// or a body (the sign-in poll, finalize-login, the code exchange), and every server address the
// program takes (stored, from the environment), which falls back to the built-in server when
// refused. "This machine" is the host libcurl itself connects to; the address table below
// records libcurl's own reading of each form. A request to this machine never goes through a
// proxy of the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_clients/http_client.hpp"
#include "auth/auth0_flow.hpp"
#include "auth/server_url.hpp"
#include "fake_server.hpp"
#include "headless/scoped_env.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::auth {
namespace {

using api_clients::HttpClient;
using api_clients::HttpClientSettings;
using api_clients::HttpFailureKind;
using api_clients::HttpRequest;
using vantrel::test_support::ScopedEnv;
using namespace std::chrono_literals;

// TEST-NET-1: never this machine, and nothing answers there. A request that is sent anyway
// fails on the network (bounded by the client's connect time-out), not as an insecure destination.
constexpr const char* kRemotePlainHttp = "http://192.0.2.1:9";

std::shared_ptr<HttpClient> short_client() {
  HttpClientSettings settings;
  settings.connect_timeout = 3s;
  settings.total_timeout = 6s;
  return std::make_shared<HttpClient>(settings);
}

// The host libcurl connects to for this URL, asked of libcurl's URL parser with the flags of a
// transfer's own parse (a missing scheme is guessed); "" when libcurl does not take the URL.
std::string libcurl_host(const char* url) {
  CURLU* u = curl_url();
  std::string out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    char* zone = nullptr;
    if (curl_url_get(u, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK) out += std::string("%") + zone;
    curl_free(zone);
  }
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// Server address forms: the host that libcurl (7.88) reads from each, and whether the address
// may receive credentials. Plain http is allowed only where libcurl connects to this machine and
// the address is written plainly; https anywhere.
struct AddressForm {
  const char* url;
  const char* libcurl_host;  // "" where libcurl refuses the URL
  bool allowed;
};
constexpr AddressForm kAddressForms[] = {
    {"https://eu.example.test", "eu.example.test", true},
    {"http://127.0.0.1:8080", "127.0.0.1", true},
    {"http://localhost:3000/", "localhost", true},
    {"http://[::1]:9000", "[::1]", true},
    {"http://127.9.0.1/", "127.9.0.1", true},
    {"http://evil@127.0.0.1", "127.0.0.1", true},
    {"http://user:pass@localhost:1/", "localhost", true},
    {"http://[::1]", "[::1]", true},
    {"HTTP://LOCALHOST", "LOCALHOST", true},
    {"HtTp://127.0.0.1:8080/", "127.0.0.1", true},
    {"http://[0:0:0:0:0:0:0:1]/", "[::1]", true},
    {"http://127.0.0.1?x@evil.example", "127.0.0.1", true},
    // A leading 0 is octal to libcurl: a public address.
    {"http://0127.0.0.1/", "87.0.0.1", false},
    {"http://0127.0.0.01:8080/x", "87.0.0.1", false},
    // A part over 255 is a name to libcurl, looked up in the DNS.
    {"http://127.0.0.4294967297/", "127.0.0.4294967297", false},
    {"http://4294967423.0.0.1/", "4294967423.0.0.1", false},
    {"http://127.0.0.1./", "127.0.0.1.", false},
    {"http://localhost./", "localhost.", false},
    {"http://+127.0.0.1/", "", false},
    // Spellings libcurl reads as this machine, refused all the same.
    {"http://127.1/", "127.0.0.1", false},
    {"http://0x7f.0.0.1/", "127.0.0.1", false},
    {"http://2130706433/", "127.0.0.1", false},
    {"http://127.000.000.001/", "127.0.0.1", false},
    {"http://%31%32%37.0.0.1/", "127.0.0.1", false},
    {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", false},
    {"http://[::1%25lo]/", "[::1]%lo", false},
    {"http://evil.example\\@127.0.0.1/", "127.0.0.1", false},
    {"http:/127.0.0.1/", "127.0.0.1", false},
    {"http://foo.localhost/", "foo.localhost", false},
    // Not this machine.
    {"http://[::127.0.0.1]/", "[::127.0.0.1]", false},
    {"http://[fe80::1%25eth0]/", "[fe80::1]%eth0", false},
    {"http://[::]/", "[::]", false},
    {"http://0.0.0.0/", "0.0.0.0", false},
    {"http://192.168.1.20:8080", "192.168.1.20", false},
    {"http://api.example.test", "api.example.test", false},
    {"http://127.0.0.1.example.test/", "127.0.0.1.example.test", false},
    {"http://127.0.0.1%2eexample.test/", "127.0.0.1.example.test", false},
    {"http://127.0.0.1:8080@evil.example/", "evil.example", false},
    {"http://127.0.0.1\\@evil.example/", "evil.example", false},
    {"http://evil.example#@127.0.0.1/", "evil.example", false},
    {"ftp://127.0.0.1/", "127.0.0.1", false},
    // No scheme: a transfer would guess http; the guard does not guess.
    {"127.0.0.1:8080/x", "127.0.0.1", false},
    {" http://127.0.0.1/", "", false},
    {"http://127.0.0.1 /", "", false},
    {"http://127.0.0.1\t/", "", false},
    {"not a url", "", false},
};

// A listening socket on loopback standing for a proxy of the environment: it records what each
// connection sends (the head and the body its Content-Length announces) and answers 502.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static std::size_t content_length(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }

  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      timeval bound{10, 0};  // guards against a hang only
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::string got;
      std::size_t want = std::string::npos;
      char buf[4096];
      while (got.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (auto end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos)
          want = end + 4 + content_length(got.substr(0, end));
      }
      {
        std::lock_guard lock(mutex_);
        received_.push_back(got);
      }
      static constexpr std::string_view reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

// Every proxy variable libcurl reads, pointing at one proxy; no exceptions.
struct ProxyEnvironment {
  explicit ProxyEnvironment(const std::string& proxy)
      : http{"http_proxy", proxy}, http_upper{"HTTP_PROXY", proxy}, https{"https_proxy", proxy},
        https_upper{"HTTPS_PROXY", proxy}, all{"ALL_PROXY", proxy}, all_lower{"all_proxy", proxy},
        none{"no_proxy", std::nullopt}, none_upper{"NO_PROXY", std::nullopt} {}
  ScopedEnv http, http_upper, https, https_upper, all, all_lower, none, none_upper;
};

TEST(CredentialDestination, EveryRequestCarryingACredentialIsRefusedOverRemotePlainHttp) {
  struct Case {
    const char* name;
    HttpRequest request;
  };
  const std::string base = kRemotePlainHttp;
  std::vector<Case> cases;
  cases.push_back({"poll with a credential answer", HttpRequest::get(base + "/auth0/poll-status?pid=x").credential()});
  cases.push_back({"finalize-login body",
                   HttpRequest::post(base + "/auth0/finalize-login")
                       .json(finalize_login_body({"idp-access-token", "idp-refresh-token"}))
                       .credential()});
  cases.push_back({"token exchange form",
                   HttpRequest::post(base + "/oauth/token").form({{"code", "c"}, {"code_verifier", "v"}}).credential()});
  cases.push_back({"basic authorization header", HttpRequest::get(base + "/x").header("Authorization", "Basic dTpw")});
  cases.push_back({"bearer header", HttpRequest::get(base + "/x").bearer("tok")});
  auto client = short_client();
  for (auto& c : cases) {
    auto got = runtime::block_on(client->send(std::move(c.request)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, HttpFailureKind::InsecureDestination) << c.name << ": " << got.error().message;
    EXPECT_EQ(got.error().message.find("idp-"), std::string::npos) << c.name;
  }
}

TEST(CredentialDestination, MarkedRequestsStillReachHttpsAndLoopback) {
  fake_server::FakeServer server;
  server.enqueue("POST", "/auth0/finalize-login", fake_server::Reply::json(200, R"({"ok":true})"));
  auto got = runtime::block_on(short_client()->send(
      HttpRequest::post(server.base_url() + "/auth0/finalize-login").json("{}").credential()));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(api_clients::check_credential_destination("https://api.example.com/x", "a credential"));
}

TEST(CredentialDestination, TheCodeExchangeWithARemotePlainHttpProviderSendsNothing) {
  Auth0Config config = Auth0Config::built_in();
  config.origin = kRemotePlainHttp;
  config.exchange_timeout = 6s;
  auto got = runtime::block_on(exchange_authorization_code(config, "code-0123456789",
                                                           "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                                           "http://127.0.0.1:1/auth/callback"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("Refusing to send a credential over plain http to 192.0.2.1"),
            std::string::npos)
      << got.error().message();
}

TEST(CredentialDestination, PlainHttpGoesOnlyWhereLibcurlConnectsToThisMachine) {
  for (const auto& c : kAddressForms) {
    EXPECT_EQ(libcurl_host(c.url), c.libcurl_host) << c.url;
    EXPECT_EQ(api_clients::check_credential_destination(c.url, "a credential").has_value(), c.allowed) << c.url;
    EXPECT_EQ(api_clients::check_bearer_destination(c.url).has_value(), c.allowed) << c.url;
  }
  // The refusal names the host the request would have gone to.
  auto octal = api_clients::check_credential_destination("http://0127.0.0.1:18087/api", "a credential");
  ASSERT_FALSE(octal);
  EXPECT_NE(octal.error().find("over plain http to 87.0.0.1"), std::string::npos) << octal.error();
  // A spelling that libcurl reads as this machine is refused as a spelling, named as written.
  for (const char* odd : {"http://127.1:18087/api", "http://0x7f.0.0.1/api", "http://2130706433:9/x"}) {
    auto refused = api_clients::check_credential_destination(odd, "a credential");
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error(), std::string("Refusing to send a credential over plain http to '") + odd +
                                   "': this spelling of a loopback address is refused (write 127.0.0.1, "
                                   "localhost or [::1])");
  }
}

TEST(CredentialDestination, AllowedSpellingsOfThisMachineReachTheLoopbackServer) {
  fake_server::FakeServer server;
  const std::string port = std::to_string(server.port());
  const std::string forms[] = {
      "http://127.0.0.1:" + port,          "http://evil@127.0.0.1:" + port,   "HTTP://LOCALHOST:" + port,
      "HtTp://localhost:" + port,          "http://u:p@localhost:" + port,
  };
  auto client = short_client();
  for (const auto& base : forms) {
    server.clear_log();
    auto got = runtime::block_on(client->send(HttpRequest::post(base + "/auth0/finalize-login?x@evil.example")
                                                  .json(finalize_login_body({"idp-access-token", "idp-refresh-token"}))
                                                  .credential()));
    ASSERT_TRUE(got) << base << ": " << got.error().message;
    EXPECT_EQ(server.request_count("/auth0/finalize-login"), 1u) << base;
  }
}

TEST(CredentialDestination, ARequestToThisMachineNeverGoesThroughAProxy) {
  RecordingProxy proxy;
  ProxyEnvironment env(proxy.url());
  fake_server::FakeServer server;
  const std::string port = std::to_string(server.port());
  auto client = short_client();  // made after the environment, gone before it is restored
  for (const std::string& base : {server.base_url(), "http://localhost:" + port}) {
    server.clear_log();
    auto refresh = runtime::block_on(
        client->send(HttpRequest::post(base + "/api/auth0/refresh-app-token").bearer("app-token-0123456789")));
    ASSERT_TRUE(refresh) << base << ": " << refresh.error().message;
    EXPECT_EQ(refresh->status, 200) << base;
    auto finalize = runtime::block_on(client->send(HttpRequest::post(base + "/auth0/finalize-login")
                                                       .json(finalize_login_body({"idp-access", "idp-refresh-token"}))
                                                       .credential()));
    ASSERT_TRUE(finalize) << base << ": " << finalize.error().message;
    EXPECT_EQ(finalize->status, 200) << base;
    auto plain = runtime::block_on(client->send(HttpRequest::get(base + "/api/geo")));
    ASSERT_TRUE(plain) << base << ": " << plain.error().message;
    EXPECT_EQ(server.request_count("/api/auth0/refresh-app-token"), 1u) << base;
    EXPECT_EQ(server.request_count("/auth0/finalize-login"), 1u) << base;
    EXPECT_EQ(server.request_count("/api/geo"), 1u) << base;
  }
  for (const auto& seen : proxy.received()) ADD_FAILURE() << "the proxy received:\n" << seen;

  // https through the proxy stays as it is: the proxy is asked for a tunnel and sees no token.
  auto tunnelled = runtime::block_on(client->send(HttpRequest::get("https://api.example.test/x").bearer("tunnel-token")));
  EXPECT_FALSE(tunnelled);
  auto seen = proxy.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("CONNECT api.example.test:443 ")) << seen[0];
  EXPECT_EQ(seen[0].find("tunnel-token"), std::string::npos) << seen[0];
}

class ServerAddressIntake : public ::testing::Test {
 protected:
  ScopedEnv first{"VANTREL_SERVER_URL", std::nullopt};
  ScopedEnv second{"SERVER_API_URL", std::nullopt};
};

TEST_F(ServerAddressIntake, ARefusedAddressGivesTheBuiltInServer) {
  const std::string builtin(kDefaultServerUrl);
  // A server address also has no query or fragment: the clients append every path to it, which
  // would then land behind the "?" or "#".
  std::vector<AddressForm> forms(std::begin(kAddressForms), std::end(kAddressForms));
  for (const char* url : {"http://127.0.0.1:18087#@87.0.0.1", "http://127.0.0.1:18087/#", "https://eu.example.test/?x=1",
                          "https://eu.example.test?", "https://eu.example.test#top"})
    forms.push_back({url, "", false});
  for (const auto& c : forms) {
    const bool query_or_fragment = std::string_view(c.url).find_first_of("?#") != std::string_view::npos;
    const std::string expected = c.allowed && !query_or_fragment ? std::string(c.url) : builtin;
    EXPECT_EQ(accepted_server_url(c.url, "a test"), expected) << c.url;

    // Stored as the selected server: used, or stood in for by the built-in server, and never
    // overwritten.
    std::optional<std::string> stored = std::string(c.url);
    ServerUrlAccess access{[&] { return stored; }, [&](std::string v) { stored = std::move(v); }};
    EXPECT_EQ(resolve_server_url(access), expected) << "stored " << c.url;
    EXPECT_EQ(stored, std::string(c.url)) << "stored " << c.url;
    EXPECT_EQ(resolve_server_url(access), expected) << "stored, asked again " << c.url;

    // From either environment fallback.
    for (const char* name : {"VANTREL_SERVER_URL", "SERVER_API_URL"}) {
      ScopedEnv env(name, c.url);
      std::optional<std::string> none;
      ServerUrlAccess empty{[&] { return none; }, [&](std::string v) { none = std::move(v); }};
      EXPECT_EQ(resolve_server_url(empty), expected) << name << "=" << c.url;
      EXPECT_EQ(environment_server_url(), expected) << name << "=" << c.url;
    }
  }
}

}  // namespace
}  // namespace vantrel::auth
