/*
 * Checks two in-memory stores: the application state, whose settings read as nullopt until they
 * are set, and the store of sign-in attempts that the state holds, keyed by polling id. The tests
 * build their own objects on the stack, so nothing carries over from one to the next. Two tests
 * race several threads against one object and check the outcome after joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"

namespace vantrel::app_state {
namespace {

using namespace std::chrono_literals;

TEST(AppState, StartsWithEverythingUnsetAndAnEmptySignInStore) {
  AppState state(nullptr);
  EXPECT_EQ(state.get_server_url(), std::nullopt);
  EXPECT_EQ(state.get_onboarding_completed(), std::nullopt);
  EXPECT_EQ(state.get_config_load_error(), std::nullopt);
  ASSERT_NE(state.auth0_state_store(), nullptr);
  EXPECT_EQ(state.auth0_state_store()->size(), 0u);
}

TEST(AppState, SettersStoreExactlyWhatTheyAreGiven) {
  AppState state(nullptr);
  state.set_server_url("https://api.example.com/");
  EXPECT_EQ(state.get_server_url(), "https://api.example.com/");  // no trimming
  state.set_server_url("");
  EXPECT_EQ(state.get_server_url(), "");  // an empty text is a value, not "unset"
  state.set_server_url("https://eu.example.com");
  EXPECT_EQ(state.runtime_config().get_server_url(), "https://eu.example.com");

  state.set_onboarding_completed(false);
  EXPECT_EQ(state.get_onboarding_completed(), std::optional<bool>(false));  // false, not none
  state.set_onboarding_completed(true);
  EXPECT_EQ(state.get_onboarding_completed(), std::optional<bool>(true));

  state.set_config_load_error("Failed to fetch runtime AI config: timeout");
  state.set_config_load_error("Failed again");
  EXPECT_EQ(state.get_config_load_error(), "Failed again");
}

// The URL is set before the readers start, so a reader that gets nullopt counts as bad. The two
// values differ in length, so a mix of both would match neither text.
TEST(AppState, ConcurrentReadersNeverSeeUnsetOrTornValues) {
  AppState state(nullptr);
  state.set_server_url("https://a");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto url = state.get_server_url();
        if (!url || (*url != "https://a" && *url != "https://bb")) ++bad;
        // Read only to race with the setter below. The result is not counted, because nullopt is a
        // legal answer until the writer's first round.
        if (state.get_onboarding_completed().has_value()) {
          // set below only after the first round; once set it stays set
        }
      }
    });
  }
  for (int i = 0; i < 5000; ++i) {
    state.set_server_url(i % 2 ? "https://a" : "https://bb");
    state.set_onboarding_completed(i % 2 == 0);
  }
  // Must come before the joins: the readers loop until they see it, so joining first would hang.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // The last round has i = 4999, which stores false, so this asks whether a value is present and
  // not whether it is true.
  EXPECT_TRUE(state.get_onboarding_completed().has_value());
}

TEST(Auth0StateStore, StoresReadsReplacesAndRemovesAttempts) {
  Auth0StateStore store;
  auto before = std::chrono::system_clock::now();
  store.store_attempt("pid-1", "verifier-1", "csrf-1");
  auto attempt = store.find("pid-1");
  ASSERT_TRUE(attempt);
  EXPECT_GE(attempt->created_at, before);
  EXPECT_EQ(store.get_attempt("pid-1"), (std::pair<std::string, std::string>{"verifier-1", "csrf-1"}));
  EXPECT_EQ(store.get_attempt("pid-1"), (std::pair<std::string, std::string>{"verifier-1", "csrf-1"}));  // kept
  EXPECT_EQ(store.get_attempt("unknown"), std::nullopt);

  store.store_attempt("pid-1", "verifier-2", "csrf-2");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.get_attempt("pid-1")->first, "verifier-2");

  EXPECT_TRUE(store.remove("pid-1"));
  EXPECT_FALSE(store.remove("pid-1"));
  EXPECT_EQ(store.size(), 0u);
}

TEST(Auth0StateStore, RemovesAttemptsOfTheGivenAgeOrOlder) {
  Auth0StateStore store;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* id;
    std::chrono::seconds age;
    bool stays;
  };
  // The limit is inclusive: 600 s goes, 599 s stays. An age of -30 s puts created_at half a minute
  // after now, and such an attempt is kept.
  const std::vector<Case> cases = {
      {"exactly-600", 600s, false}, {"older", 3600s, false}, {"599", 599s, true},
      {"fresh", 0s, true},          {"future", -30s, true},
  };
  for (const auto& c : cases) store.insert(c.id, Auth0LoginAttempt{"v", "c", now - c.age});
  EXPECT_EQ(store.remove_older_than(600s, now), 2u);
  for (const auto& c : cases) EXPECT_EQ(store.find(c.id).has_value(), c.stays) << c.id;
  EXPECT_EQ(store.remove_older_than(600s, now), 0u);
}

TEST(Auth0StateStore, IsSafeForConcurrentUse) {
  Auth0StateStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        store.store_attempt(id, "v", "c");
        // Odd i are removed again, which leaves the 250 even ones of each thread. Ids start with
        // the thread's number, so threads do not touch each other's entries.
        if (i % 2) store.remove(id);
        store.remove_older_than(600s, std::chrono::system_clock::now());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.size(), 4u * 250u);
}

}  // namespace
}  // namespace vantrel::app_state
