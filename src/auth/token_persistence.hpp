#pragma once
// The application JWT in the platform keychain: one entry, service "vantrel", account "default",
// holding the token text exactly as given. Blocking platform calls: run them off the runtime's
// workers (runtime::blocking).

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/keychain.hpp"

namespace vantrel::auth {

// Names the persistent store in log lines and messages.
inline constexpr std::string_view kStorageName = "keyring";
inline constexpr std::string_view kKeychainService = "vantrel";
inline constexpr std::string_view kKeychainAccount = "default";

// Writes the token (text) or deletes the entry (none); a missing entry counts as deleted.
Status save_token(platform::Keychain& keychain, const std::optional<std::string>& token);
// The stored token, or none when there is no entry.
Result<std::optional<std::string>> load_token(platform::Keychain& keychain);

}  // namespace vantrel::auth
