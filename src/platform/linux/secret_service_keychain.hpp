#pragma once
// The Secret Service keychain (GNOME Keyring, KWallet) reached through libsecret.

#include <memory>
#include <string>

#include "platform/keychain.hpp"

namespace vantrel::platform::linux_impl {

class SecretServiceKeychain final : public Keychain {
 public:
  // Items go to the collection of this alias ("default": the user's login keyring).
  explicit SecretServiceKeychain(std::string collection_alias = "default");
  KeychainResult<std::unique_ptr<KeychainEntry>> open(std::string_view service,
                                                      std::string_view account) override;

 private:
  std::string collection_;
};

}  // namespace vantrel::platform::linux_impl
