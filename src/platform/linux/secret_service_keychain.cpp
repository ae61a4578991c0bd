/*
 * Stores, looks up and deletes secrets through libsecret's synchronous password calls. The
 * keychain's `open` only checks the two names and builds an entry holding its own copies of them,
 * so an entry does not depend on the keychain that made it. Each operation passes the same schema
 * and attribute pair, which is how a later lookup finds what an earlier store wrote. Failures
 * leave as a KeychainError made from the GError, while a missing item is an ordinary result.
 */
#include "platform/linux/secret_service_keychain.hpp"

#include <fmt/core.h>
#include <libsecret/secret.h>

namespace vantrel::platform::linux_impl {
namespace {

// Items carry the attributes "service" and "account"; the schema name is not matched, so an item
// is found by its two attributes alone.
const SecretSchema* schema() {
  // Static, so the pointer handed to libsecret stays valid for the whole run; the entry with the
  // null name ends the attribute list.
  static const SecretSchema s = {
      "com.vantrel.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `error` and frees it, so callers must not touch it afterwards. A null error
// is allowed and gives the fallback as both texts.
KeychainError take_error(GError* error, std::string_view fallback) {
  KeychainError out;
  if (error) {
    out.message = error->message ? error->message : std::string(fallback);
    out.diagnostic = fmt::format("{} ({}, {})", out.message, g_quark_to_string(error->domain), error->code);
    g_error_free(error);
  } else {
    out.message = std::string(fallback);
    out.diagnostic = out.message;
  }
  return out;
}

class SecretServiceEntry final : public KeychainEntry {
 public:
  SecretServiceEntry(std::string service, std::string account, std::string collection)
      : service_(std::move(service)), account_(std::move(account)), collection_(std::move(collection)) {}

  KeychainResult<std::optional<std::string>> get_password() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                "account", account_.c_str(), nullptr);
    // The error has to be tested first: a null secret comes back both on failure and when nothing
    // matches, and only the error tells them apart.
    if (error) return std::unexpected(take_error(error, "Secret Service lookup failed"));
    if (!secret) return std::optional<std::string>{};
    // Copied before the release, since secret_password_free clears and frees libsecret's buffer.
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  KeychainResult<void> set_password(std::string_view secret) override {
    // Storing with the same attributes replaces the secret of the existing item in place.
    GError* error = nullptr;
    // libsecret expects a null-terminated string, which a string_view does not promise.
    std::string text(secret);
    std::string label = fmt::format("{} ({})", service_, account_);
    // The collection matters only here, where an item is written; lookup and delete search by
    // attributes. The label is display text and takes no part in matching.
    gboolean ok = secret_password_store_sync(schema(), collection_.c_str(), label.c_str(), text.c_str(),
                                             nullptr, &error, "service", service_.c_str(), "account",
                                             account_.c_str(), nullptr);
    // A refusal may come without a GError; take_error then supplies the fallback text.
    if (!ok || error) return std::unexpected(take_error(error, "Secret Service refused to store the secret"));
    return {};
  }

  KeychainResult<bool> delete_password() override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                  "account", account_.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "Secret Service delete failed"));
    // FALSE without an error means no item matched, which is reported as false and not as a
    // failure.
    return removed != FALSE;
  }

 private:
  std::string service_;
  std::string account_;
  std::string collection_;
};

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string collection_alias)
    : collection_(std::move(collection_alias)) {}

KeychainResult<std::unique_ptr<KeychainEntry>> SecretServiceKeychain::open(std::string_view service,
                                                                           std::string_view account) {
  if (service.empty() || account.empty()) {
    return std::unexpected(KeychainError{"service and account must not be empty",
                                         "invalid keychain entry name (empty service or account)"});
  }
  return std::unique_ptr<KeychainEntry>(
      new SecretServiceEntry(std::string(service), std::string(account), collection_));
}

}  // namespace vantrel::platform::linux_impl

namespace vantrel::platform {

std::shared_ptr<Keychain> system_keychain() {
  // Built on the first call and shared by later callers; initialization of a local static is
  // thread-safe.
  static const std::shared_ptr<Keychain> keychain = std::make_shared<linux_impl::SecretServiceKeychain>();
  return keychain;
}

}  // namespace vantrel::platform
