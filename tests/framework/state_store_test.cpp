/*
 * Pins down a store that keeps one shared object per type and has two ways in. `manage` takes the
 * first object of a type and refuses later ones, while `replace` installs an object that later
 * `replace` calls may swap. `get` hands out a shared pointer, so a swap does not pull the object
 * from under a reader. The last test reaches the same rules through `Builder` and the `AppHandle`
 * it gives out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/builder.hpp"
#include "framework/state_store.hpp"

namespace vantrel::framework {
namespace {

struct Settings {
  int value = 0;
};
struct Client {
  std::string url;
};

TEST(StateStore, FirstRegistrationOfATypeWins) {
  StateStore store;
  auto first = std::make_shared<Settings>(Settings{1});
  EXPECT_TRUE(store.manage(first));
  EXPECT_FALSE(store.manage(std::make_shared<Settings>(Settings{2})));
  EXPECT_EQ(store.get<Settings>(), first);
  EXPECT_EQ(store.get<Client>(), nullptr);
  EXPECT_FALSE(store.contains<Client>());
  // A managed type is never replaced, not even through `replace`.
  EXPECT_FALSE(store.replace(std::make_shared<Settings>(Settings{3})));
  EXPECT_EQ(store.get<Settings>()->value, 1);
}

TEST(StateStore, ReplaceableRegistrationSwapsAndOldHoldersKeepTheirObject) {
  StateStore store;
  EXPECT_TRUE(store.replace(std::make_shared<Client>(Client{"https://eu"})));
  auto held = store.get<Client>();
  EXPECT_TRUE(store.replace(std::make_shared<Client>(Client{"https://us"})));
  EXPECT_EQ(store.get<Client>()->url, "https://us");
  EXPECT_EQ(held->url, "https://eu");  // a request in flight finishes with the old client
  // The swap dropped the store's own reference, so the old client is destroyed when `held` goes.
  EXPECT_EQ(held.use_count(), 1);
  // `manage` on a replaceable type leaves it as it is.
  EXPECT_FALSE(store.manage(std::make_shared<Client>(Client{"https://other"})));
  EXPECT_EQ(store.get<Client>()->url, "https://us");
}

TEST(StateStore, ReadersAndAReplacerOnManyThreadsAlwaysSeeAWholeObject) {
  StateStore store;
  store.replace(std::make_shared<Client>(Client{"0"}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto c = store.get<Client>();
        // Null counts as bad because a client was stored before the first reader started.
        if (!c || c->url.empty()) ++bad;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) store.replace(std::make_shared<Client>(Client{std::to_string(i)}));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(store.get<Client>()->url, "2000");
}

TEST(StateStore, BuilderRegistrationsAreSeenThroughTheHandle) {
  Builder builder;
  auto settings = std::make_shared<Settings>(Settings{7});
  // The second call is refused without breaking the chain; the first object stays.
  builder.manage(settings).manage(std::make_shared<Settings>(Settings{8}));
  AppHandle copy = builder.handle();
  EXPECT_EQ(copy.try_state<Settings>(), settings);
  // A default-constructed handle answers null instead of failing.
  EXPECT_EQ(AppHandle().try_state<Settings>(), nullptr);
  EXPECT_EQ(demangled_type_name(typeid(Settings)), "vantrel::framework::(anonymous namespace)::Settings");
}

}  // namespace
}  // namespace vantrel::framework
