/*
 * Writes, deletes and reads the keychain entry that holds the token, opening it anew for each
 * operation. Platform failures are logged and become StorageError carrying the platform's message,
 * while a missing entry is an ordinary outcome. Nothing here locks: TokenManager runs its saves
 * one at a time through its queue, and its load at start goes outside that queue.
 */
#include "auth/token_persistence.hpp"

#include <fmt/core.h>

#include "runtime/log.hpp"

namespace vantrel::auth {

namespace {

const log::Logger* logger() { return log::get("app::auth::token_persistence"); }

// The operating system named in keychain error records.
constexpr std::string_view kOsName = "\"linux\"";

Result<std::unique_ptr<platform::KeychainEntry>> open_entry(platform::Keychain& keychain) {
  auto entry = keychain.open(kKeychainService, kKeychainAccount);
  if (!entry) {
    logger()->error("Failed to create keyring entry - OS: {}, Error: {}", kOsName, entry.error().message);
    return fail(AppError::StorageError(fmt::format("Failed to create keyring entry: {}", entry.error().message)));
  }
  return std::move(*entry);
}

}  // namespace

Status save_token(platform::Keychain& keychain, const std::optional<std::string>& token) {
  auto entry = open_entry(keychain);
  if (!entry) return fail(entry.error());
  // Only an absent optional deletes. An empty string is still a value and goes to `set_password`.
  if (!token) {
    logger()->debug("Clearing token from OS keyring");
    auto deleted = (*entry)->delete_password();
    if (!deleted) {
      logger()->error("Failed to clear token from keyring - OS: {}, Error: {}", kOsName, deleted.error().message);
      return fail(AppError::StorageError(fmt::format("Failed to clear token: {}", deleted.error().message)));
    }
    // The result has two layers: the outer one tells whether the call worked, the inner bool
    // whether there was an entry. Both bool values end in success.
    if (*deleted)
      logger()->debug("Token cleared from keyring successfully");
    else
      logger()->debug("No token found to clear in keyring (already empty)");
    return {};
  }
  logger()->debug("Saving token to OS keyring (persistent storage)");
  auto stored = (*entry)->set_password(*token);
  if (!stored) {
    logger()->error("Failed to store token in keyring - OS: {}, Error: {}", kOsName, stored.error().message);
    return fail(AppError::StorageError(fmt::format("Failed to store token: {}", stored.error().message)));
  }
  logger()->debug("Token saved to keyring successfully");
  return {};
}

Result<std::optional<std::string>> load_token(platform::Keychain& keychain) {
  logger()->debug("Loading token from OS keyring (persistent storage)");
  auto entry = open_entry(keychain);
  if (!entry) return fail(entry.error());
  auto secret = (*entry)->get_password();
  if (!secret) {
    logger()->error("Keyring error - OS: {}, Error type: {}, Details: {}", kOsName, secret.error().diagnostic,
                    secret.error().message);
    return fail(AppError::StorageError(fmt::format("Failed to retrieve token from keyring: {}", secret.error().message)));
  }
  // No entry is kept apart from the failure above: `TokenManager::init` returns an error for a
  // failure, but succeeds and leaves the memory value alone when there is no entry.
  if (!*secret) {
    logger()->debug("No token entry found in keyring (user not logged in)");
    return std::optional<std::string>{};
  }
  logger()->debug("Token successfully retrieved from keyring");
  return std::move(*secret);
}

}  // namespace vantrel::auth
