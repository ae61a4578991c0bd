#pragma once
// The platform keychain: generic secrets kept by the operating system under a service and an
// account name. The program uses the system implementation (`system_keychain`); an in-memory
// stand-in for tests lives in platform/testing and is never chosen by the program itself.
//
// Every call blocks on the platform: run it with runtime::blocking, never on a runtime thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

struct KeychainError {
  // The platform's own text ("Cannot autolaunch D-Bus without X11 $DISPLAY").
  std::string message;
  // A diagnostic form for logs: the error's domain and code ("GDBus.Error:... (g-io-error-quark, 0)").
  std::string diagnostic;
};

template <typename T>
using KeychainResult = std::expected<T, KeychainError>;

// One entry (service, account) of the keychain. Opening an entry checks only its names; the
// platform is reached by the three operations.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;

  // The stored secret, or none when there is no entry.
  virtual KeychainResult<std::optional<std::string>> get_password() = 0;
  // Creates the entry or replaces its secret in place.
  virtual KeychainResult<void> set_password(std::string_view secret) = 0;
  // True when an entry was deleted, false when there was none.
  virtual KeychainResult<bool> delete_password() = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainResult<std::unique_ptr<KeychainEntry>> open(std::string_view service,
                                                              std::string_view account) = 0;
};

// The keychain of the desktop session (the Secret Service through libsecret on Linux).
std::shared_ptr<Keychain> system_keychain();

}  // namespace vantrel::platform
