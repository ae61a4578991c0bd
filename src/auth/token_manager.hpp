#pragma once
// The application JWT: in memory, behind an asynchronous read/write lock whose waits give up
// after 5 s, and in the platform keychain (service "vantrel", account "default"), whose writes
// are waited for at most 10 s. One TokenManager per process, shared by reference.
//
// Keychain writes run one after another in the order of their memory updates, so that after a
// burst of set calls the keychain ends with the value held in memory. A read whose lock wait
// times out is an error (StorageError), never "signed out". The token is never logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "platform/keychain.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::auth {

// How long the token manager waits for its memory lock, for a keychain write or delete, and for
// the keychain read at start (a locked keyring that prompts may hold it indefinitely).
struct TokenManagerLimits {
  runtime::Duration memory_wait = std::chrono::seconds(5);
  runtime::Duration keychain_wait = std::chrono::seconds(10);
  runtime::Duration keychain_read_wait = std::chrono::seconds(10);
};

class TokenManager {
 public:
  using Limits = TokenManagerLimits;

  // An empty manager over the given keychain (the program passes platform::system_keychain()).
  explicit TokenManager(std::shared_ptr<platform::Keychain> keychain, Limits limits = {});
  // An empty manager over the system keychain.
  static std::shared_ptr<TokenManager> create();
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // A copy of the token, or none when signed out. StorageError "Timeout getting token from
  // TokenManager" when the read lock could not be had within 5 s.
  runtime::Task<Result<std::optional<std::string>>> get() const;
  // Stores (text) or clears (none) the token: memory first, then the keychain. Memory keeps the
  // new value even when the keychain step fails or times out.
  runtime::Task<Status> set(std::optional<std::string> token);
  // Loads the stored token from the keychain into memory; called once at start. A keychain that
  // has not answered within keychain_read_wait (10 s) gives StorageError "Timeout reading token
  // from keychain"; the manager stays signed out (a late answer is dropped) and the start goes on
  // as when the keychain fails.
  runtime::Task<Status> init();

 private:
  friend struct TokenManagerTestPeer;
  struct PersistQueue;

  std::shared_ptr<platform::Keychain> keychain_;
  Limits limits_;
  mutable runtime::AsyncRwLock lock_;
  std::optional<std::string> token_;    // under lock_
  std::uint64_t generation_ = 0;        // under lock_: bumped by every set
  std::shared_ptr<PersistQueue> queue_;
};

// A short, non-reversible tag of a token for log lines ("len=187 fp=3f9a…"), never the token.
std::string token_fingerprint(std::string_view token);

}  // namespace vantrel::auth
