// What the page's sign-in code receives when the server or the network has a bad day. Each row
// answers the start's user lookup (get_user_info_with_app_jwt) and the renewal's refresh
// (refresh_app_jwt_auth0) in one way, over the real HTTP client and the command table, from a
// loopback listener: the fake server for HTTP answers, a raw socket for an empty reply, a reset
// and a certificate that does not verify, a closed port for a refusal.
//
// The replies, exactly as the page gets them, make the table that the page's own test classifies
// (frontend/test/fixtures/sign-in-failures.json, with whether the row must sign the user out). A
// change of the native texts or causes shows here as a difference from that file; a change of the
// page's classification fails the page's test. VANTREL_UPDATE_FIXTURES=1 rewrites the file.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_clients/client_slots.hpp"
#include "app_state/app_state.hpp"
#include "auth/token_manager.hpp"
#include "closed_port.hpp"
#include "commands/command_table.hpp"
#include "fake_server.hpp"
#include "headless/headless_app.hpp"
#include "headless/process_guards.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"
#include "vantrel/source_dir.hpp"

namespace vantrel::auth {
namespace {

namespace fs = std::filesystem;
using fake_server::closed_port;
using fake_server::FakeServer;
using fake_server::make_jwt;
using fake_server::Reply;
using fake_server::unix_now;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const fs::path kFixture = fs::path(VANTREL_SOURCE_DIR) / "frontend/test/fixtures/sign-in-failures.json";

// A self-signed certificate for 127.0.0.1, made afresh: what a captive portal or an intercepting
// proxy shows the program.
struct SelfSignedTls {
  SSL_CTX* ctx = nullptr;

  SelfSignedTls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~SelfSignedTls() { SSL_CTX_free(ctx); }
  SelfSignedTls(const SelfSignedTls&) = delete;
  SelfSignedTls& operator=(const SelfSignedTls&) = delete;
};

// A listener on 127.0.0.1 that treats every connection in one way, below HTTP.
class RawListener {
 public:
  enum class Mode {
    EmptyReply,     // reads the request, closes without a byte
    Reset,          // reads the request, closes with a reset (RST)
    UntrustedTls,   // offers the self-signed certificate; the client gives up in the handshake
  };

  explicit RawListener(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode_ == Mode::UntrustedTls) tls_ = std::make_unique<SelfSignedTls>();
    thread_ = std::thread([this] { serve(); });
  }
  ~RawListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the poll below
    thread_.join();
    ::close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::string base_url() const {
    return std::string(mode_ == Mode::UntrustedTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::size_t connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      handle(conn);
    }
  }

  // Reads until the end of the request's headers (every request here has no body), the peer's
  // close, or a guard against a client that never sends.
  static void read_request(int conn) {
    std::string seen;
    char buffer[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      auto n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void handle(int conn) {
    switch (mode_) {
      case Mode::EmptyReply:
        read_request(conn);
        break;
      case Mode::Reset: {
        read_request(conn);
        linger abort_on_close{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        break;
      }
      case Mode::UntrustedTls: {
        timeval guard{10, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        SSL* ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, conn);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);  // never: the client does not trust the certificate
        SSL_free(ssl);
        ERR_clear_error();
        break;
      }
    }
    ::close(conn);
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::unique_ptr<SelfSignedTls> tls_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// How the server side answers one row.
struct HttpAnswer {
  int code;
  std::string body = "try again later";
  std::string content_type = "text/plain";
};
struct Raw {
  RawListener::Mode mode;
};
struct Refused {};
struct Silence {};  // the lookup only: an answer that never comes
using Answer = std::variant<HttpAnswer, Raw, Refused, Silence>;

struct Row {
  const char* name;
  Answer answer;
  bool signs_out;      // at the start and in the renewal
  bool renewal = true;  // the renewal's refresh meets it too (a silence is the lookup's alone:
                        // the renewal's client waits 30 s on its own)
};

// The command table on a headless application whose server is `base`: the lookup goes through
// the client slot, the refresh through the application state's client.
class Program {
 public:
  explicit Program(const std::string& base) {
    // Bounds of the token store far beyond the test's length, so that the time scale of the
    // refresh rows never cuts them short.
    TokenManager::Limits roomy{.memory_wait = 24h, .keychain_wait = 24h, .keychain_read_wait = 24h};
    tokens = std::make_shared<TokenManager>(std::make_shared<platform::testing::MemoryKeychain>(), roomy);
    app_state->set_server_url(base);
    RefreshContext ctx;
    ctx.tokens = tokens;
    ctx.http = app_state->client();
    ctx.server_url = [s = app_state] { return s->get_server_url(); };
    runtime::block_on(slot->replace(std::make_shared<api_clients::ServerProxyClient>(base, ctx)));
    framework::Builder builder;
    builder.manage(app_state);
    builder.manage(tokens);
    builder.manage(slot);
    EXPECT_TRUE(install_command_table(builder));
    app = std::make_unique<test_support::HeadlessApp>(std::move(builder));
    EXPECT_TRUE(app->ready());
  }

  // The command's failure as the page receives it, after storing a token with an hour left.
  Json failure_of(std::string_view command) {
    EXPECT_TRUE(runtime::block_on(tokens->set(make_jwt(unix_now() + 3600))));
    auto reply = app->invoke(command);
    EXPECT_TRUE(reply.answered) << command;
    EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.text;
    return reply.value;
  }

  std::shared_ptr<TokenManager> tokens;
  std::shared_ptr<app_state::AppState> app_state = std::make_shared<app_state::AppState>(
      std::make_shared<api_clients::HttpClient>(api_clients::HttpClientSettings::app_state()));
  std::shared_ptr<api_clients::ServerProxyClientSlot> slot = std::make_shared<api_clients::ServerProxyClientSlot>();
  std::unique_ptr<test_support::HeadlessApp> app;
};

// What changes from run to run in libcurl's texts: port numbers and elapsed milliseconds.
std::string without_run_details(std::string text) {
  text = std::regex_replace(text, std::regex(R"(port \d+)"), "port {port}");
  text = std::regex_replace(text, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:{port}");
  return std::regex_replace(text, std::regex(R"(after \d+ ms)"), "after {ms} ms");
}

// The page's failure for one command of one row.
Json failure_for(const Row& row, std::string_view command) {
  if (const auto* status = std::get_if<HttpAnswer>(&row.answer)) {
    FakeServer server;
    Reply reply = Reply::text(status->code, status->body).with_content_type(status->content_type);
    server.set_fixed("GET", "/api/auth/userinfo", reply);
    server.set_fixed("POST", "/api/auth0/refresh-app-token", reply);
    Program program(server.base_url());
    Json failure = program.failure_of(command);
    EXPECT_GE(server.request_count(), 1u) << row.name;
    return failure;
  }
  if (const auto* raw = std::get_if<Raw>(&row.answer)) {
    RawListener listener(raw->mode);
    Program program(listener.base_url());
    Json failure = program.failure_of(command);
    EXPECT_GE(listener.connections(), 1u) << row.name;
    return failure;
  }
  if (std::holds_alternative<Refused>(row.answer)) {
    Program program("http://127.0.0.1:" + std::to_string(closed_port()));
    return program.failure_of(command);
  }
  // Silence: the lookup's own 10 s bound on the runtime's clock ends it.
  FakeServer server;
  server.set_fixed("GET", "/api/auth/userinfo", Reply::hanging());
  Program program(server.base_url());
  Json failure;
  {
    test_support::ScopedTimeScale fast(0.001);
    failure = program.failure_of(command);
  }
  server.release_hanging();
  return failure;
}

const Row kRows[] = {
    {"500", HttpAnswer{500}, false},
    {"502", HttpAnswer{502}, false},
    {"503", HttpAnswer{503}, false},
    {"503 with the server's error record",
     HttpAnswer{503, R"({"message":"down for maintenance","error_type":"internal_error"})", "application/json"}, false},
    {"504", HttpAnswer{504}, false},
    {"429", HttpAnswer{429}, false},
    {"522", HttpAnswer{522}, false},
    {"408", HttpAnswer{408}, false},
    {"empty reply", Raw{RawListener::Mode::EmptyReply}, false},
    {"connection reset", Raw{RawListener::Mode::Reset}, false},
    {"certificate that does not verify", Raw{RawListener::Mode::UntrustedTls}, false},
    {"connection refused", Refused{}, false},
    {"401", HttpAnswer{401, R"({"message":"token rejected","error_type":"authentication_error"})", "application/json"}, true},
    {"403", HttpAnswer{403, "token not accepted"}, true},
    {"silence", Silence{}, false, false},
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(SignInFailures, EveryIncidentReachesThePageWithItsCauseAsTheFixtureRecordsIt) {
  Json table = Json::array();
  for (const Row& row : kRows) {
    for (std::string_view command : {"get_user_info_with_app_jwt", "refresh_app_jwt_auth0"}) {
      const bool renewal = command == "refresh_app_jwt_auth0";
      if (renewal && !row.renewal) continue;
      Json failure;
      {
        // The renewal retries passing failures three times with its back-off: on a fast clock.
        std::optional<test_support::ScopedTimeScale> fast;
        if (renewal) fast.emplace(0.001);
        failure = failure_for(row, command);
      }
      // The three keys the page and the stored logs read come first, as always.
      ASSERT_TRUE(failure.is_object()) << row.name << " " << command << ": " << failure.dump();
      std::vector<std::string> keys;
      for (const auto& [key, value] : failure.items()) keys.push_back(key);
      ASSERT_GE(keys.size(), 3u) << failure.dump();
      EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
                (std::vector<std::string>{"code", "message", "details"}))
          << failure.dump();
      EXPECT_TRUE(failure["details"].is_null()) << failure.dump();
      // Every row is a request failure: the native side says which.
      EXPECT_TRUE(failure.contains("cause")) << row.name << " " << command << ": " << failure.dump();
      table.push_back(Json{{"row", row.name},
                           {"command", command},
                           {"signsOut", row.signs_out},
                           {"failure", Json::parse(without_run_details(failure.dump()))}});
    }
  }

  const std::string text = Json{{"rows", table}}.dump(2) + "\n";
  if (const char* update = std::getenv("VANTREL_UPDATE_FIXTURES"); update && std::string(update) == "1") {
    fs::create_directories(kFixture.parent_path());
    std::ofstream(kFixture, std::ios::binary | std::ios::trunc) << text;
  }
  EXPECT_EQ(read_text(kFixture), text)
      << "The failures the page receives differ from " << kFixture
      << ". Check the page's classification of the new texts, then rewrite the file with "
         "VANTREL_UPDATE_FIXTURES=1.";
}

}  // namespace
}  // namespace vantrel::auth
