// The default system prompt cache against the fake server: freshness, cached 404s, errors not
// cached, one request for concurrent callers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "ai_config/system_prompt_cache.hpp"
#include "config_host.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::config_test {
namespace {

using namespace std::chrono_literals;
using ai_config::SystemPromptCacheService;
using fake_server::Reply;

// The task type is the last segment of the path, so requests can be counted separately for each
// type.
constexpr const char* kVideoPath = "/api/system-prompts/defaults/video_analysis";

// The task type in the body is fixed, even where a test serves it for transcript_refinement. Those
// lookups must still succeed, so the body's type is not required to match the one asked for. A
// null description is accepted as well.
std::string prompt_body(std::string text) {
  return Json{{"id", "p1"},          {"taskType", "video_analysis"}, {"systemPrompt", text},
              {"description", nullptr}, {"version", "1"},              {"createdAt", 1},
              {"updatedAt", 2}}
      .dump();
}

// Every test gets its own host, service and frozen clock. Time moves only through at(), so entries
// age by exact steps and without waiting.
class PromptCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = runtime::block_on(ai_config::get_config_server(host.handle()));
    ASSERT_TRUE(server) << server.error().display();
    service = SystemPromptCacheService::create(*server);
    // The clock must be fixed before the first lookup, since the entry's age is later measured
    // from that moment.
    at(0s);
  }
  // The override is not part of the fixture and would outlast it, leaving later tests with a
  // frozen clock.
  void TearDown() override { runtime::set_system_now_override(std::nullopt); }
  // Offsets count from a fixed start and do not add up: at(300s) followed by at(301s) moves the
  // clock by one second, to 1,700,000,301.
  void at(std::chrono::seconds offset) {
    runtime::set_system_now_override(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + offset));
  }
  // Three outcomes must be told apart: an error, a success with no value when the server has no
  // default prompt, and a success holding the prompt.
  Result<std::optional<models::DefaultSystemPrompt>> get(std::string task = "video_analysis") {
    return runtime::block_on(service->get_fresh_system_prompt(std::move(task)));
  }

  // Declared before the service so that the fixture lets go of the service first and the host goes
  // last.
  ConfigHost host;
  std::shared_ptr<SystemPromptCacheService> service;
};

TEST_F(PromptCache, FreshForThreeHundredSecondsThenAsksAgain) {
  host.server.set_fixed("GET", kVideoPath, Reply::json(200, prompt_body("Describe the video.")));
  auto first = get();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->system_prompt, "Describe the video.");
  auto req = host.server.requests(kVideoPath).at(0);
  EXPECT_EQ(req.bearer().has_value(), true);
  EXPECT_EQ(req.header("X-Title"), "Vantrel Desktop");
  EXPECT_TRUE(req.header("HTTP-Referer").has_value());

  at(300s);
  // An age of exactly 300 seconds still counts as fresh, and the request count stays at one.
  EXPECT_EQ(get()->value().system_prompt, "Describe the video.");
  EXPECT_EQ(host.server.request_count(kVideoPath), 1u);
  at(301s);
  EXPECT_TRUE(get());
  // At 301 the entry is stale. The second answer replaces it and is stamped with the new time.
  EXPECT_EQ(host.server.request_count(kVideoPath), 2u);
  // A clock set back before the entry makes the unsigned age wrap: stale.
  at(100s);
  // The entry now dates from 301, so its age is 100 - 301. As an unsigned number that is far above
  // 300, and the service asks again instead of keeping the entry until the clock catches up.
  EXPECT_TRUE(get());
  EXPECT_EQ(host.server.request_count(kVideoPath), 3u);
}

// "No default prompt" is an answer worth keeping: 200 seconds later the second lookup is served
// from the cache, without another request.
TEST_F(PromptCache, NotFoundIsCachedAsNone) {
  host.server.set_fixed("GET", kVideoPath, Reply::json(404, "{}"));
  auto first = get();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  at(200s);
  auto second = get();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(host.server.request_count(kVideoPath), 1u);
}

TEST_F(PromptCache, ErrorsAreReturnedAndNotCached) {
  // Queued replies are used up in order, so the first lookup meets the error status and the second
  // a success status with a body that cannot be parsed.
  host.server.enqueue("GET", kVideoPath, Reply::json(500, R"({"message":"boom","code":500,"error_type":null})"));
  host.server.enqueue("GET", kVideoPath, Reply::json(200, "not json"));
  auto failed = get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), api_clients::map_server_proxy_error(500, R"({"message":"boom","code":500,"error_type":null})"));
  EXPECT_EQ(service->entry_count(), 0u);
  auto unparsable = get();
  ASSERT_FALSE(unparsable);
  // The unreadable body is reported as a server error although the status was 200.
  EXPECT_EQ(unparsable.error().kind(), ErrorKind::ServerProxyError);
  EXPECT_TRUE(unparsable.error().message().starts_with("Failed to parse default system prompt response: "));
  host.server.set_fixed("GET", kVideoPath, Reply::json(200, prompt_body("x")));
  EXPECT_TRUE(get());
  // The clock never moved, so a cached failure would still have been fresh. Three requests for
  // three lookups show that neither failure was kept.
  EXPECT_EQ(host.server.request_count(kVideoPath), 3u);
}

TEST_F(PromptCache, ConcurrentFirstCallsMakeOneRequest) {
  // The delay holds the first request open long enough for the second caller to arrive while it is
  // still running.
  host.server.set_fixed("GET", kVideoPath, Reply::json(200, prompt_body("shared")).with_delay(200ms));
  // The service is passed as a parameter, not captured: a coroutine keeps copies of its parameters
  // in its own frame, while captures live in the lambda object and go with it.
  auto both = runtime::block_on([](std::shared_ptr<SystemPromptCacheService> s) -> runtime::Task<int> {
    // Shared ownership lets the spawned calls write their results even if this coroutine has given
    // up waiting.
    auto one = std::make_shared<std::optional<std::string>>();
    auto two = std::make_shared<std::optional<std::string>>();
    auto call = [](std::shared_ptr<SystemPromptCacheService> svc,
                   std::shared_ptr<std::optional<std::string>> out) -> runtime::Task<void> {
      auto r = co_await svc->get_fresh_system_prompt("video_analysis");
      if (r && *r) *out = (*r)->system_prompt;
    };
    runtime::spawn(call(s, one));
    runtime::spawn(call(s, two));
    const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
    while (!(*one && *two) && std::chrono::steady_clock::now() < hang) co_await runtime::sleep_for(std::chrono::milliseconds(20));
    // An empty optional compares unequal to "shared", so a caller that never finished lowers the
    // sum instead of causing a read of a missing value.
    co_return (*one == "shared") + (*two == "shared");
  }(service));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(host.server.request_count(kVideoPath), 1u);
}

// The server's answer for "video_analysis" is held by the test: a lookup of a fresh entry, a
// request for another type and the entry count all go on meanwhile, and a second caller for the
// held type shares the one request.
TEST_F(PromptCache, HeldRequestStallsNoOtherLookup) {
  constexpr const char* kRefinePath = "/api/system-prompts/defaults/transcript_refinement";
  host.server.set_fixed("GET", kRefinePath, Reply::json(200, prompt_body("Refine.")));
  host.server.set_fixed("GET", "/api/system-prompts/defaults/other", Reply::json(404, "{}"));
  // Fills the cache for this type, so that the later lookup of it needs no request.
  ASSERT_TRUE(get("transcript_refinement"));

  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the responder and waited on more than once, which a plain
  // future does not allow.
  std::shared_future<void> open = gate->get_future().share();
  host.server.set_responder("GET", kVideoPath, [open](const fake_server::RecordedRequest&) -> std::optional<Reply> {
    open.wait();
    return Reply::json(200, prompt_body("held"));
  });
  struct Opener {  // never leaves the server's thread waiting, also when an assertion fails
    std::shared_ptr<std::promise<void>> gate;
    // Setting a promise twice throws. The flag lets the test open the gate itself and the
    // destructor run afterwards without harm.
    std::once_flag once;
    void operator()() { std::call_once(once, [&] { gate->set_value(); }); }
    ~Opener() { (*this)(); }
  } opener{gate, {}};

  using Outcome = Result<std::optional<models::DefaultSystemPrompt>>;
  // Starts a lookup without waiting for it and hands back a future, so the test thread can watch
  // several at once.
  auto start = [this](std::string task) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto result = done->get_future();
    // Everything the coroutine needs goes in as an argument, because the lambda itself is gone at
    // the end of this statement.
    runtime::spawn(
        [](std::shared_ptr<SystemPromptCacheService> svc, std::string t,
           std::shared_ptr<std::promise<Outcome>> out) -> runtime::Task<void> {
          out->set_value(co_await svc->get_fresh_system_prompt(std::move(t)));
        }(service, std::move(task), done),
        "prompt lookup");
    return result;
  };
  constexpr auto kHang = std::chrono::seconds(30);  // only guards against a hang
  auto first = start("video_analysis");
  // The request has reached the server, which holds its answer.
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (host.server.in_flight(kVideoPath) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only from here on is the second caller certain to find a request already running, which is the
  // case to be tested.
  ASSERT_EQ(host.server.in_flight(kVideoPath), 1u);
  auto second = start("video_analysis");
  auto cached = start("transcript_refinement");
  auto other = start("other");
  ASSERT_EQ(cached.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(cached.get()->value().system_prompt, "Refine.");
  ASSERT_EQ(other.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(other.get()->has_value());
  // The refinement prompt and the cached 404 for "other" make two. The held type has no entry yet,
  // and counting does not wait for it.
  EXPECT_EQ(service->entry_count(), 2u);
  // Still pending, so all the results above were obtained while the answer was being held.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  opener();
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(first.get()->value().system_prompt, "held");
  EXPECT_EQ(second.get()->value().system_prompt, "held");
  EXPECT_EQ(host.server.request_count(kVideoPath), 1u);
  EXPECT_EQ(host.server.request_count(kRefinePath), 1u);
  // The held prompt is now stored too, once for both callers.
  EXPECT_EQ(service->entry_count(), 3u);
}

// The two spellings get different answers from the server and end up as two entries. Folding the
// case in either the path or the cache key would break one of these checks.
TEST_F(PromptCache, TaskTypesAreCaseSensitiveAndSentUnchanged) {
  host.server.set_fixed("GET", kVideoPath, Reply::json(200, prompt_body("lower")));
  host.server.set_fixed("GET", "/api/system-prompts/defaults/Video_Analysis", Reply::json(404, "{}"));
  EXPECT_TRUE(get("video_analysis")->has_value());
  EXPECT_FALSE(get("Video_Analysis")->has_value());
  EXPECT_EQ(service->entry_count(), 2u);
}

// Does not use the fixture, whose setup already needs a client in the slot.
TEST(PromptCacheStartup, NeedsAFilledClientSlot) {
  ConfigHost host(HostOptions{.fill_slot = false});
  auto r = runtime::block_on(ai_config::initialize_system_prompts(host.handle()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::InitializationError("API client not initialized. Please select a server region and log in."));
  // A failed start must register no service, so that the attempt after the slot is filled begins
  // from nothing on the same host.
  EXPECT_FALSE(host.handle().try_state<SystemPromptCacheService>());
  host.fill_slot();
  ASSERT_TRUE(runtime::block_on(ai_config::initialize_system_prompts(host.handle())));
  EXPECT_TRUE(host.handle().try_state<SystemPromptCacheService>());
}

}  // namespace
}  // namespace vantrel::config_test
