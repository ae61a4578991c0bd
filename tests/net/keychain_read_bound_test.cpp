// The keychain read at start is bounded: a keychain that does not answer (a locked keyring
// showing its prompt) gives a time-out error after the bound, the manager stays signed out and
// keeps working, and the keychain's late answer changes nothing.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/token_manager.hpp"
#include "platform/keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::auth {
namespace {

using namespace std::chrono_literals;

// A keychain whose every call waits until the test opens it; it then holds `stored`.
class HeldKeychain final : public platform::Keychain {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
    void release() {
      std::lock_guard lock(mutex);
      open = true;
      opened.notify_all();
    }
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  platform::KeychainResult<std::unique_ptr<platform::KeychainEntry>> open(std::string_view, std::string_view) override {
    struct Entry final : platform::KeychainEntry {
      std::shared_ptr<Gate> gate;
      platform::KeychainResult<std::optional<std::string>> get_password() override {
        gate->wait();
        return std::optional<std::string>("stored-token-from-a-late-keychain");
      }
      platform::KeychainResult<void> set_password(std::string_view) override { return {}; }
      platform::KeychainResult<bool> delete_password() override { return true; }
    };
    auto entry = std::make_unique<Entry>();
    entry->gate = gate;
    return entry;
  }
};

TEST(KeychainReadBound, AKeychainThatDoesNotAnswerEndsTheReadAtTheBoundSignedOut) {
  auto keychain = std::make_shared<HeldKeychain>();
  auto gate = keychain->gate;
  struct ReleaseAtEnd {
    std::shared_ptr<HeldKeychain::Gate> gate;
    ~ReleaseAtEnd() { gate->release(); }
  } release_at_end{gate};
  TokenManagerLimits limits;
  limits.keychain_read_wait = 300ms;
  auto tokens = std::make_shared<TokenManager>(keychain, limits);

  // The keychain never answers before init has returned: only the bound can end it.
  Status loaded = runtime::block_on(tokens->init());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::StorageError);
  EXPECT_NE(loaded.error().message().find("Timeout reading token from keychain"), std::string::npos)
      << loaded.error().message();
  EXPECT_EQ(runtime::block_on(tokens->get()).value(), std::nullopt);

  gate->release();  // the late answer is dropped
  ASSERT_TRUE(runtime::block_on(tokens->set(std::string("signed-in-later"))));
  EXPECT_EQ(runtime::block_on(tokens->get()).value(), std::optional<std::string>("signed-in-later"));
}

TEST(KeychainReadBound, TheDefaultBoundIsTenSeconds) {
  EXPECT_EQ(TokenManagerLimits{}.keychain_read_wait, runtime::Duration(10s));
}

}  // namespace
}  // namespace vantrel::auth
