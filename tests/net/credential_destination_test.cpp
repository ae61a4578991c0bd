// Credentials travel only to https or to this machine: the requests that carry them in a header
// or a body (the sign-in poll, finalize-login, the code exchange), and every server address the
// program takes (stored, from the environment), which falls back to the built-in server when
// refused.
#include <cstdlib>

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
using vantrel::testing::ScopedEnv;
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

class ServerAddressIntake : public ::testing::Test {
 protected:
  ScopedEnv first{"VANTREL_SERVER_URL", std::nullopt};
  ScopedEnv second{"SERVER_API_URL", std::nullopt};
};

TEST_F(ServerAddressIntake, ARefusedAddressGivesTheBuiltInServer) {
  const std::string builtin(kDefaultServerUrl);
  struct Case {
    const char* address;
    bool kept;
  } cases[] = {
      {"https://eu.example.test", true},        {"http://127.0.0.1:8080", true},
      {"http://localhost:3000/", true},         {"http://[::1]:9000", true},
      {"http://192.168.1.20:8080", false},      {"http://api.example.test", false},
      {"http://127.0.0.1.example.test/", false}, {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    const std::string expected = c.kept ? std::string(c.address) : builtin;
    EXPECT_EQ(accepted_server_url(c.address, "a test"), expected) << c.address;

    // Stored as the selected server.
    std::optional<std::string> stored = std::string(c.address);
    ServerUrlAccess access{[&] { return stored; }, [&](std::string v) { stored = std::move(v); }};
    EXPECT_EQ(resolve_server_url(access), expected) << "stored " << c.address;
    EXPECT_EQ(stored, expected) << "stored " << c.address;

    // From either environment fallback.
    for (const char* name : {"VANTREL_SERVER_URL", "SERVER_API_URL"}) {
      ScopedEnv env(name, c.address);
      std::optional<std::string> none;
      ServerUrlAccess empty{[&] { return none; }, [&](std::string v) { none = std::move(v); }};
      EXPECT_EQ(resolve_server_url(empty), expected) << name << "=" << c.address;
      EXPECT_EQ(environment_server_url(), expected) << name << "=" << c.address;
    }
  }
}

}  // namespace
}  // namespace vantrel::auth
