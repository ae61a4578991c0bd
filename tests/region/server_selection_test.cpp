#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "region/server_selection.hpp"
#include "region_test_support.hpp"
#include "runtime/runtime.hpp"

using namespace vantrel;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

TEST(ServerUrlValidation, HttpsOrLoopbackHttpOnly) {
  for (const char* url : {"https://api.example.com", "https://api.example.com/", "HTTPS://api.example.com/v1",
                          "http://127.0.0.1:8080", "http://localhost:3000/", "http://[::1]:9", "http://127.9.0.1",
                          "http://evil@127.0.0.1", "HTTP://LOCALHOST", "http://[0:0:0:0:0:0:0:1]:9"})
    EXPECT_TRUE(region::validate_server_url(url)) << url;
  for (const char* url : {"http://api.example.com", "http://127.0.0.1.example.com", "http://127.0.0.1.example.com:80/x",
                          "http://localhost.example.com", "http://10.0.0.1", "ftp://x.example",
                          "file:///etc/passwd", "javascript:alert(1)", "https://", "https:///path", "api.example.com",
                          "", " https://api.example.com",
                          // Forms that libcurl reads as another host (0127.0.0.1 is the octal 87.0.0.1;
                          // a part over 255 is a name) or as this machine in an odd spelling.
                          "http://0127.0.0.1:18087", "http://0127.0.0.01:8080/x", "http://127.0.0.4294967297",
                          "http://4294967423.0.0.1", "http://+127.0.0.1", "http://127.1", "http://0x7f.0.0.1",
                          "http://localhost.", "http://127.0.0.1.", "http://[::ffff:127.0.0.1]", "http://[::1%25lo]",
                          "http://127.0.0.1:8080@evil.example", "http://evil.example\\@127.0.0.1"}) {
    auto r = region::validate_server_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), error::ErrorKind::ValidationError);
    EXPECT_TRUE(r.error().message().starts_with("Invalid server URL: ")) << r.error().message();
  }
  region::RegionSettings s;
  EXPECT_EQ(region::server_url_for_region("us", s), s.us_server_url);
  for (const char* other : {"eu", "US", ""}) EXPECT_EQ(region::server_url_for_region(other, s), s.eu_server_url);
}

// The refusal says what is wrong with the address, naming it as it was written.
TEST(ServerUrlValidation, RefusalsNameTheAddressAndTheReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  constexpr const char* kQuery = "must have no query or fragment";
  constexpr const char* kSpelling =
      "spells a loopback address in a form that is refused (write 127.0.0.1, localhost or [::1])";
  constexpr const char* kHttps = "must use https (plain http is allowed only for a server on this machine)";
  const Case cases[] = {
      {"http://127.0.0.1:18087#@87.0.0.1", kQuery},
      {"http://127.0.0.1:18087/#", kQuery},
      {"https://api.example.com?", kQuery},
      {"https://api.example.com/v1?x=1", kQuery},
      {"https://api.example.com#top", kQuery},
      {"http://localhost:3000/?a#b", kQuery},
      {"http://127.1", kSpelling},
      {"http://127.1:18087/", kSpelling},
      {"http://0x7f.0.0.1", kSpelling},
      {"http://2130706433", kSpelling},
      {"http://0127.0.0.1:18087", kHttps},  // libcurl reads 87.0.0.1: not this machine at all
      {"http://api.example.com", kHttps},
  };
  for (const auto& c : cases) {
    auto r = region::validate_server_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), std::string("Invalid server URL: '") + c.url + "' " + c.reason);
  }
}

// What the shell's client renewal saw; it can be held open to keep a selection in progress.
struct HookLog {
  std::mutex mutex;
  std::vector<std::string> urls;
  std::atomic<bool> hold{false};
  std::atomic<int> running{0};
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

runtime::Task<void> renew_clients(std::shared_ptr<HookLog> log, std::string url) {
  {
    std::lock_guard lock(log->mutex);
    log->urls.push_back(url);
  }
  ++log->running;
  while (log->hold) co_await runtime::sleep_for(2ms);
  --log->running;
}

class ServerSelection : public ::testing::Test {
 protected:
  void SetUp() override { start(true, true); }
  void start(bool with_repository, bool with_hook) {
    host.reset();
    state = std::make_shared<app_state::AppState>(nullptr);
    host = std::make_unique<region_test::CommandHost>([&](framework::Builder& b) {
      b.manage(state);
      if (with_repository) b.manage(db.repository());
      if (with_hook) {
        auto log = hooks;
        b.manage(std::make_shared<region::ServerChangeHook>(region::ServerChangeHook{
            [log](framework::AppHandle, std::string url) { return renew_clients(log, std::move(url)); }}));
      }
    });
  }
  test_support::InvokeResult set(std::string url) { return host->invoke("set_selected_server_url_command", {{"url", url}}); }
  test_support::InvokeResult get() { return host->invoke("get_selected_server_url_command"); }
  std::string memory() const { return state->get_server_url().value_or("<none>"); }

  region_test::SettingsDb db;
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  std::shared_ptr<app_state::AppState> state;
  std::unique_ptr<region_test::CommandHost> host;
};

TEST_F(ServerSelection, StoresTheUrlAsSentThenRenewsClients) {
  auto r = set("https://api.example.com/");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(db.stored("selected_server_url"), "https://api.example.com/");
  EXPECT_EQ(memory(), "https://api.example.com/");
  EXPECT_EQ(hooks->seen(), std::vector<std::string>{"https://api.example.com/"});
  EXPECT_EQ(get().value, "https://api.example.com/");
  EXPECT_TRUE(set("http://127.0.0.1:9000").ok);  // a local server
  EXPECT_EQ(get().value, "http://127.0.0.1:9000");
}

TEST_F(ServerSelection, RefusedUrlChangesNothing) {
  ASSERT_TRUE(set("https://api.example.com").ok);
  for (const char* bad : {"http://api.example.com", "ftp://api.example.com", "not a url",
                          "http://127.0.0.1:18087#@87.0.0.1", "https://api.example.com/?region=us"}) {
    auto r = set(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_code(), "VALIDATION_ERROR") << bad;
    EXPECT_TRUE(r.error_message().starts_with("Validation error: Invalid server URL: ")) << r.error_message();
  }
  EXPECT_EQ(db.stored("selected_server_url"), "https://api.example.com");
  EXPECT_EQ(memory(), "https://api.example.com");
  EXPECT_EQ(hooks->seen().size(), 1u);
  // Argument errors are texts, answered before the body runs.
  auto missing = host->invoke("set_selected_server_url_command");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error_text().find("url"), std::string::npos) << missing.text;
  EXPECT_FALSE(host->invoke("set_selected_server_url_command", {{"url", 5}}).value.is_object());
}

TEST_F(ServerSelection, FailedWriteLeavesEverythingOnTheOldServer) {
  ASSERT_TRUE(set("https://old.example.com").ok);
  db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON key_value_store BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto r = set("https://new.example.com");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_code(), "DATABASE_ERROR");
  EXPECT_TRUE(r.error_message().starts_with("Database error: Failed to set value: ")) << r.error_message();
  EXPECT_EQ(memory(), "https://old.example.com");
  EXPECT_EQ(db.stored("selected_server_url"), "https://old.example.com");
  EXPECT_EQ(hooks->seen(), std::vector<std::string>{"https://old.example.com"});
}

TEST_F(ServerSelection, StoredKeyDecidesWhenTheRepositoryIsThere) {
  state->set_server_url("https://memory.example.com");
  auto r = get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  db.exec("DROP TABLE key_value_store");
  auto broken = get();
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.error_code(), "DATABASE_ERROR");
  // Without a repository (and without a renewal hook) the in-memory URL serves.
  start(false, false);
  EXPECT_EQ(get().text, "null");
  EXPECT_TRUE(set("https://memory.example.com").ok);
  EXPECT_EQ(memory(), "https://memory.example.com");
  EXPECT_EQ(get().value, "https://memory.example.com");
}

TEST_F(ServerSelection, OverlappingSelectionsAreSerialised) {
  hooks->hold = true;
  auto first = host->app().start_invoke("set_selected_server_url_command", {{"url", "https://a.example.com"}});
  ASSERT_TRUE(test_support::eventually([&] { return hooks->running == 1; }));
  auto second = host->app().start_invoke("set_selected_server_url_command", {{"url", "https://b.example.com"}});
  auto lock = region::server_selection_lock(host->handle());
  ASSERT_TRUE(test_support::eventually([&] { return lock->mutex().waiting() == 1; }));
  // The second selection has written nothing while the first renews its clients.
  EXPECT_EQ(db.stored("selected_server_url"), "https://a.example.com");
  EXPECT_EQ(memory(), "https://a.example.com");
  hooks->hold = false;
  EXPECT_TRUE(host->app().wait(first).ok);
  EXPECT_TRUE(host->app().wait(second).ok);
  EXPECT_EQ(hooks->seen(), (std::vector<std::string>{"https://a.example.com", "https://b.example.com"}));
  EXPECT_EQ(db.stored("selected_server_url"), "https://b.example.com");
  EXPECT_EQ(memory(), "https://b.example.com");
}

TEST_F(ServerSelection, StartupHoldingTheLockHoldsTheCommand) {
  auto lock = region::server_selection_lock(host->handle());
  ASSERT_EQ(lock, region::server_selection_lock(host->handle()));
  auto guard = runtime::block_on(lock->mutex().lock());
  auto call = host->app().start_invoke("set_selected_server_url_command", {{"url", "https://user.example.com"}});
  ASSERT_TRUE(test_support::eventually([&] { return lock->mutex().waiting() == 1; }));
  // Start-up's own choice, applied while it holds the lock.
  auto apply = region::apply_server_selection(host->handle(), state, "https://auto.example.com");
  ASSERT_TRUE(runtime::block_on(std::move(apply)));
  EXPECT_EQ(db.stored("selected_server_url"), "https://auto.example.com");
  guard.release();
  EXPECT_TRUE(host->app().wait(call).ok);
  EXPECT_EQ(db.stored("selected_server_url"), "https://user.example.com");
  EXPECT_EQ(memory(), "https://user.example.com");
  EXPECT_EQ(hooks->seen(), (std::vector<std::string>{"https://auto.example.com", "https://user.example.com"}));
}

}  // namespace
