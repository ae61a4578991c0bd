// TokenManager: memory and keychain, bounded waits, failure texts, ordering of keychain writes.
#include <gtest/gtest.h>

#include "auth/token_manager.hpp"
#include "auth/token_persistence.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::auth {

// Reaches the lock of a manager, to hold it as a slow writer would.
struct TokenManagerTestPeer {
  // Waits for the manager's own write lock, replaces token_ under it and hands the guard to the
  // caller. The lock stays taken until that guard is destroyed, and the keychain is not touched on
  // this path.
  static runtime::Task<runtime::AsyncRwLock::WriteGuard> hold_write(TokenManager& m, std::optional<std::string> value) {
    auto guard = co_await m.lock_.write();
    m.token_ = std::move(value);
    co_return guard;
  }
};

namespace {

using namespace std::chrono_literals;
using platform::testing::MemoryKeychain;

class TokenManagerTest : public ::testing::Test {
 protected:
  // The cases about time-outs run the clock fast (5 s and 10 s waits take 100 ms and 200 ms).
  static void fast_clock() { runtime::set_time_scale(0.02); }
  // The keychain is released first, so that a call still stalled in it can end. The time scale
  // outlives the fixture, so it goes back to 1.0 for the tests that follow.
  void TearDown() override {
    keychain->release();
    runtime::set_time_scale(1.0);
  }

  // Asks the keychain directly, past the manager, so a test can tell the stored value from the one
  // in memory.
  std::optional<std::string> stored() const { return keychain->secret("vantrel", "default"); }
  Result<std::optional<std::string>> get() { return runtime::block_on(tokens->get()); }
  Status set(std::optional<std::string> t) { return runtime::block_on(tokens->set(std::move(t))); }

  // Must stay declared before tokens: members are initialized in declaration order, and the
  // manager is built from this pointer.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<TokenManager> tokens = std::make_shared<TokenManager>(keychain);
};

TEST_F(TokenManagerTest, SetStoresInMemoryAndKeychainAndNoneClearsBoth) {
  ASSERT_TRUE(set("a.b.c"));
  EXPECT_EQ(*get(), "a.b.c");
  EXPECT_EQ(stored(), "a.b.c");
  ASSERT_TRUE(set("d.e.f"));
  EXPECT_EQ(stored(), "d.e.f");
  EXPECT_EQ(keychain->entry_count(), 1u);
  ASSERT_TRUE(set(std::nullopt));
  EXPECT_EQ(*get(), std::nullopt);
  EXPECT_EQ(keychain->entry_count(), 0u);
  // Clearing again with no entry succeeds and leaves none.
  ASSERT_TRUE(set(std::nullopt));
  EXPECT_EQ(keychain->entry_count(), 0u);
}

// Blank and empty strings are values like others here. In memory an empty token stays distinct
// from std::nullopt, which means signed out.
TEST_F(TokenManagerTest, TokensAreStoredWithoutValidation) {
  ASSERT_TRUE(set("   "));
  EXPECT_EQ(*get(), "   ");
  EXPECT_EQ(stored(), "   ");
  ASSERT_TRUE(set(""));
  EXPECT_EQ(*get(), "");
}

TEST_F(TokenManagerTest, KeychainFailuresKeepTheNewValueInMemory) {
  struct Case {
    const char* name;
    // A pointer to member picks the keychain call that fails, so one loop can set the fault and
    // lift it again with std::nullopt.
    void (MemoryKeychain::*fault)(std::optional<std::string>);
    std::optional<std::string> token;
    const char* message;
  } cases[] = {
      {"write", &MemoryKeychain::fail_writes, "new.token.x", "Failed to store token: disk full"},
      {"delete", &MemoryKeychain::fail_deletes, std::nullopt, "Failed to clear token: disk full"},
      {"open", &MemoryKeychain::fail_open, "new.token.y", "Failed to create keyring entry: disk full"},
  };
  for (const auto& c : cases) {
    keychain->put("vantrel", "default", "old");
    ((*keychain).*c.fault)("disk full");
    auto r = set(c.token);
    ((*keychain).*c.fault)(std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::StorageError) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Memory and keychain disagree after a failure. In the delete case memory already reads signed
    // out while the keychain still holds "old".
    EXPECT_EQ(*get(), c.token) << c.name;
    EXPECT_EQ(stored(), "old") << c.name;
  }
}

TEST_F(TokenManagerTest, InitLoadsTheStoredTokenAndGetBeforeInitIsSignedOut) {
  keychain->put("vantrel", "default", "stored.token.z");
  // The manager does not look into the keychain by itself: until init() has run, a stored token
  // reads as signed out.
  EXPECT_EQ(*get(), std::nullopt);
  ASSERT_TRUE(runtime::block_on(tokens->init()));
  EXPECT_EQ(*get(), "stored.token.z");

  auto empty = std::make_shared<TokenManager>(std::make_shared<MemoryKeychain>());
  ASSERT_TRUE(runtime::block_on(empty->init()));
  EXPECT_EQ(*runtime::block_on(empty->get()), std::nullopt);
}

TEST_F(TokenManagerTest, InitWithAnUnreadableKeychainFailsAndLeavesMemoryEmpty) {
  keychain->put("vantrel", "default", "stored");
  keychain->fail_reads("locked collection");
  auto r = runtime::block_on(tokens->init());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(r.error().message(), "Failed to retrieve token from keyring: locked collection");
  EXPECT_EQ(*get(), std::nullopt);
  keychain->fail_reads(std::nullopt);
  // A failed init() does not block the manager: once the fault is lifted, a set works without
  // another init().
  ASSERT_TRUE(set("later"));
  EXPECT_EQ(*get(), "later");
}

TEST_F(TokenManagerTest, ReadWhoseLockWaitTimesOutIsAnErrorNotSignedOut) {
  fast_clock();
  // The optional makes the release explicit: reset() destroys the guard and frees the lock in the
  // middle of the test.
  auto writer = std::make_shared<std::optional<runtime::AsyncRwLock::WriteGuard>>();
  writer->emplace(runtime::block_on(TokenManagerTestPeer::hold_write(*tokens, "writer.value")));
  auto started = runtime::now();
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(r.error().message(), "Timeout getting token from TokenManager");
  // Measured on the runtime's scaled clock, so the bound is the full 5 s although the test itself
  // waits far less.
  EXPECT_GE(runtime::now() - started, 5s);
  writer->reset();
  EXPECT_EQ(*get(), "writer.value");
}

TEST_F(TokenManagerTest, WriteWhoseLockWaitTimesOutLeavesTheKeychainAlone) {
  fast_clock();
  auto writer = std::make_shared<std::optional<runtime::AsyncRwLock::WriteGuard>>();
  writer->emplace(runtime::block_on(TokenManagerTestPeer::hold_write(*tokens, "held")));
  auto r = set("never.stored");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timeout updating token in memory");
  // Memory is updated before the keychain, so a set that never gets the lock must end without a
  // single keychain write.
  EXPECT_EQ(keychain->write_calls(), 0);
  writer->reset();
  EXPECT_EQ(*get(), "held");
}

TEST_F(TokenManagerTest, StalledKeychainTimesOutAfterTenSecondsWithTheNewValueInMemory) {
  fast_clock();
  keychain->stall(true, 5s);
  auto started = runtime::now();
  auto r = set("slow.write.token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::StorageError);
  EXPECT_EQ(r.error().message(), "Timeout persisting token to keyring");
  EXPECT_GE(runtime::now() - started, 10s);
  EXPECT_EQ(*get(), "slow.write.token");
  // The keychain call completes later.
  keychain->release();
  // This wait runs on the real steady clock, since the runtime's clock is still fast. It ends when
  // the value arrives or the guard time is over, and the check below then decides.
  for (const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
       stored() != "slow.write.token" && std::chrono::steady_clock::now() < hang;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stored(), "slow.write.token");
}

TEST_F(TokenManagerTest, KeychainEndsWithTheValueHeldInMemoryAfterOverlappingSets) {
  // The manager is passed as a parameter, which lives in the coroutine frame, so the coroutine
  // does not lean on captures of the lambda object.
  auto finished = runtime::block_on([](std::shared_ptr<TokenManager> t) -> runtime::Task<int> {
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 20; ++i) {
      runtime::spawn([t, i, done]() -> runtime::Task<void> {
        co_await t->set("token-" + std::to_string(i));
        // Counts a set as done whether it succeeded or not, so the loop below cannot wait for ever
        // on a failed one.
        ++*done;
      });
    }
    while (*done < 20) co_await runtime::sleep_for(2ms);
    co_return done->load();
  }(tokens));
  EXPECT_EQ(finished, 20);
  auto memory = *get();
  ASSERT_TRUE(memory);
  // The order in which the 20 sets get through is not fixed, so no particular token is expected.
  // What counts is that both places end with the same one.
  EXPECT_EQ(stored(), memory);
}

// The race under test: init() has begun its keychain read, a set puts "newer" in memory, and then
// the read returns "older". The late result must not replace the newer value.
TEST_F(TokenManagerTest, SetDuringInitIsNotOverwrittenByTheOlderStoredToken) {
  fast_clock();
  keychain->put("vantrel", "default", "older");
  keychain->stall(true, 5s);
  auto init_done = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn([t = tokens, init_done]() -> runtime::Task<void> {
    co_await t->init();
    *init_done = true;
  });
  // The start reads the stored token and stays in the stalled keychain.
  ASSERT_TRUE(keychain->wait_for_stalled(1)) << "the start never read the keychain";
  // The keychain is stalled, so this set ends with the persistence time-out; memory has it.
  auto r = set("newer");
  EXPECT_FALSE(r);
  keychain->release();
  for (const auto hang = std::chrono::steady_clock::now() + test_support::kHangGuard;
       !*init_done && std::chrono::steady_clock::now() < hang;)
    std::this_thread::sleep_for(5ms);
  // Without a finished init() the last check would prove nothing, as memory holds "newer" in any
  // case until then.
  ASSERT_TRUE(*init_done);
  EXPECT_EQ(*get(), "newer");
}

TEST(TokenPersistence, MissingEntryAndDeletionTexts) {
  MemoryKeychain keychain;
  auto none = load_token(keychain);
  ASSERT_TRUE(none);
  // Two levels: the outer result says the read worked, the inner optional that there is no entry.
  // A missing entry is not an error.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(save_token(keychain, std::string("t")));
  EXPECT_EQ(*load_token(keychain), "t");
  ASSERT_TRUE(save_token(keychain, std::nullopt));
  ASSERT_TRUE(save_token(keychain, std::nullopt));
  EXPECT_EQ(keychain.entry_count(), 0u);
  keychain.fail_open("no service");
  auto failed = load_token(keychain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to create keyring entry: no service");
}

TEST(TokenFingerprint, ShowsLengthButNotTheToken) {
  auto fp = token_fingerprint("secret-token-value");
  EXPECT_EQ(fp.find("secret"), std::string::npos);
  // "secret-token-value" has 18 characters.
  EXPECT_NE(fp.find("len=18"), std::string::npos);
  // Both tokens have length 1, so the fingerprint has to depend on the content as well as on the
  // length.
  EXPECT_NE(token_fingerprint("a"), token_fingerprint("b"));
}

}  // namespace
}  // namespace vantrel::auth
