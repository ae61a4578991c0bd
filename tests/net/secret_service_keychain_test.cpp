// The libsecret keychain against a real Secret Service. These cases run only under
// run_with_secret_service.sh (the ctest test net_secret_service), which starts gnome-keyring in
// a private D-Bus session.
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "platform/linux/secret_service_keychain.hpp"

namespace vantrel::platform {
namespace {

// Object paths of the items carrying these attributes, straight from the Secret Service.
std::vector<std::string> item_paths(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // Created without free functions: the table only borrows the literals and the buffers of service
  // and account, which outlive the search.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // Without SECRET_SEARCH_ALL only one match would come back and a duplicate item would go unseen.
  // The null schema means that items are matched by the attributes alone.
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  std::vector<std::string> out;
  // The failure is recorded as well as returning an empty list, so a caller that expects no items
  // cannot pass on a failed search.
  if (error) {
    ADD_FAILURE() << "Secret Service search failed: " << error->message;
    g_error_free(error);
    return out;
  }
  for (GList* l = items; l; l = l->next) out.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
  // Frees the list and drops the reference held on each item. The paths have been copied into
  // strings by then.
  g_list_free_full(items, g_object_unref);
  return out;
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so a missing session is
  // reported as a failure and not skipped.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      FAIL() << "no D-Bus session: run these cases through tests/net/run_with_secret_service.sh";
  }
  linux_impl::SecretServiceKeychain keychain;
};

// The steps build on each other and assume that no such item exists at the start.
TEST_F(SecretServiceKeychainTest, RoundTripUpdateInPlaceAndDelete) {
  auto entry = keychain.open("vantrel", "default");
  ASSERT_TRUE(entry) << entry.error().message;

  auto missing = (*entry)->get_password();
  ASSERT_TRUE(missing) << "Secret Service unreachable: " << missing.error().diagnostic;
  // A missing entry is a successful read without a value; the error side is kept for a service
  // that cannot be used.
  EXPECT_FALSE(*missing);

  ASSERT_TRUE((*entry)->set_password("first.token.value"));
  auto first = (*entry)->get_password();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first.token.value");
  auto paths_before = item_paths("vantrel", "default");
  ASSERT_EQ(paths_before.size(), 1u);

  // A second store replaces the secret of the same item.
  ASSERT_TRUE((*entry)->set_password("  second token with spaces  "));
  auto second = (*entry)->get_password();
  ASSERT_TRUE(second);
  // The spaces at both ends must survive, so the secret is not trimmed on its way in or out.
  EXPECT_EQ(*second, "  second token with spaces  ");
  // The same object path shows that the item was updated, not deleted and created again, and that
  // no second item appeared beside it.
  EXPECT_EQ(item_paths("vantrel", "default"), paths_before);

  // A fresh handle of the same names sees the same item; another account is separate.
  auto again = keychain.open("vantrel", "default");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->get_password(), "  second token with spaces  ");
  auto other = keychain.open("vantrel", "other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*(*other)->get_password());

  auto deleted = (*entry)->delete_password();
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(*(*entry)->get_password());
  EXPECT_TRUE(item_paths("vantrel", "default").empty());
  auto deleted_again = (*entry)->delete_password();
  ASSERT_TRUE(deleted_again);
  EXPECT_FALSE(*deleted_again) << "deleting a missing entry reports that there was none";
}

TEST_F(SecretServiceKeychainTest, EmptyNamesAreRefusedWhenOpening) {
  // The refusal comes from open() itself, before an entry exists that could read or write.
  EXPECT_FALSE(keychain.open("", "default"));
  EXPECT_FALSE(keychain.open("vantrel", ""));
}

TEST_F(SecretServiceKeychainTest, SystemKeychainIsTheSecretService) {
  auto entry = system_keychain()->open("vantrel", "system-check");
  ASSERT_TRUE(entry);
  ASSERT_TRUE((*entry)->set_password("x"));
  // The search goes to the Secret Service directly, so it would find nothing if system_keychain()
  // stored the value somewhere else.
  EXPECT_EQ(item_paths("vantrel", "system-check").size(), 1u);
  // Also removes the item, so the session's keyring does not keep it.
  EXPECT_TRUE(*(*entry)->delete_password());
}

}  // namespace
}  // namespace vantrel::platform
