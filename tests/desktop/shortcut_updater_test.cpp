// Global shortcuts grabbed on the X server and pressed with xdotool; minisign verification of
// updates with a key made here; accelerator parsing, version order, and the update check against
// a feed on loopback.

#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/base64.hpp"
#include "plugins/global_shortcut.hpp"
#include "plugins/updater.hpp"
#include "fake_server.hpp"
#include "framework/invocation.hpp"
#include "headless/hang_guard.hpp"
#include "headless/scoped_env.hpp"
#include "headless/temp_dir.hpp"

namespace vantrel::plugins {
namespace {

using namespace std::chrono_literals;

// Both presses go through the real X server, so the events arrive asynchronously: the handler
// stores them under the mutex, and the test waits on the condition variable rather than reading
// the list straight away.
TEST(GlobalShortcut, PressAndReleaseReachTheHandlerOncePerPress) {
  auto service = GlobalShortcutService::start();
  ASSERT_TRUE(service) << service.error().message();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto handler = [&](const ShortcutEvent& e) {
    std::lock_guard lock(m);
    seen.push_back(e.shortcut + (e.state == ShortcutState::pressed ? " down" : " up"));
    cv.notify_all();
  };
  ASSERT_TRUE((*service)->register_shortcut("Command+Shift+K", handler));
  EXPECT_TRUE((*service)->is_registered("Command+Shift+K"));
  // The refused second registration leaves the first in force and adds no second call: the press
  // below must give exactly one "down" and one "up".
  EXPECT_FALSE((*service)->register_shortcut("Command+Shift+K", handler)) << "registered twice";
  // `Command` in an accelerator is the Super modifier here, which is why xdotool presses super to
  // trigger it.
  ASSERT_EQ(std::system("xdotool key --delay 50 super+shift+k"), 0);
  {
    std::unique_lock lock(m);
    // The wait ends at two or more events and the lock is still held for the comparison, so an
    // extra event already stored makes the exact match fail.
    ASSERT_TRUE(cv.wait_for(lock, test_support::kHangGuard, [&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"Command+Shift+K down", "Command+Shift+K up"}));
    // Emptied so that the last check sees only what the later presses cause.
    seen.clear();
  }
  // Other modifiers do not trigger it; after unregistering nothing arrives.
  ASSERT_EQ(std::system("xdotool key --delay 50 ctrl+shift+k"), 0);
  ASSERT_TRUE((*service)->unregister_shortcut("Command+Shift+K"));
  ASSERT_EQ(std::system("xdotool key --delay 50 super+shift+k"), 0);
  // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong call
  // time to arrive. The mutex is not held meanwhile, or the handler could not record one.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(m);
  EXPECT_TRUE(seen.empty());
}

// Modifier names are taken in lower case too (`super+1`). An unknown modifier, a missing key after
// the last plus and an unknown key name are each refused.
TEST(GlobalShortcut, AcceleratorsParse) {
  EXPECT_TRUE(parse_accelerator("CommandOrControl+Shift+Space"));
  EXPECT_TRUE(parse_accelerator("Alt+F12"));
  EXPECT_TRUE(parse_accelerator("super+1"));
  EXPECT_FALSE(parse_accelerator("Hyper+K"));
  EXPECT_FALSE(parse_accelerator("Shift+"));
  EXPECT_FALSE(parse_accelerator("Shift+NoSuchKey"));
}

// A minisign key pair and signature files, made the way the minisign tool writes them.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Each TestKey starts with the same id, so two different keys look alike by id until a test
  // changes it. The verification test relies on this to tell a wrong key from a wrong id.
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // libsodium must be initialised before a key is made, so a test calls sodium_init() first.
  TestKey() { crypto_sign_keypair(pk, sk); }

  // The encoded line is the tag "Ed", the 8 id bytes and the 32 key bytes, 42 bytes in all. The
  // comment line shows the id as a little-endian number, so bytes 1 to 8 read 0807060504030201.
  std::string public_file() const {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + sizeof pk);
    return "untrusted comment: minisign public key 0807060504030201\n" + context::base64_encode(raw) + "\n";
  }
  // Makes the four lines of a signature file. The first signature is over the 64-byte BLAKE2b
  // digest of the data, not the data itself, which the tag "ED" (capital D) states; with tag and
  // id its line holds 2 + 8 + 64 = 74 bytes.
  std::string sign(const std::string& data, const std::string& trusted = "timestamp:1700000000\tfile:app.AppImage") const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    std::vector<std::uint8_t> line = {'E', 'D'};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    // The global signature covers the 64 raw signature bytes followed by the trusted comment,
    // without tag or id. This ties the comment to this one signature, so neither can be exchanged
    // alone.
    std::vector<std::uint8_t> global_input(sig, sig + sizeof sig);
    global_input.insert(global_input.end(), trusted.begin(), trusted.end());
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, global_input.data(), global_input.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + context::base64_encode(line) +
           "\ntrusted comment: " + trusted + "\n" + context::base64_encode(std::vector<std::uint8_t>(global, global + sizeof global)) + "\n";
  }
};

// The verifier takes whole key and signature files in base64, so the base64 lines inside them end
// up encoded twice.
std::string b64(const std::string& text) { return context::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end())); }
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Updater, SignedUpdateVerifiesAndTamperedOnesAreRefused) {
  // sodium_init() returns 1 when the library is already initialised, which is as good as 0; only a
  // negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  TestKey key;
  std::string update(200000, 'x');
  for (std::size_t i = 0; i < update.size(); ++i) update[i] = static_cast<char>(i * 7);
  std::string signature = key.sign(update);
  EXPECT_TRUE(verify_minisign_base64(b64(key.public_file()), b64(signature), bytes(update)));

  std::string tampered = update;
  // One flipped bit in 200000 bytes is enough to change the digest.
  tampered[1234] ^= 1;
  auto refused = verify_minisign_base64(b64(key.public_file()), b64(signature), bytes(tampered));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("does not match"), std::string::npos);

  // The trusted comment is covered by the global signature.
  std::string edited = signature;
  // Only the comment changes, to "evl.AppImage"; the data and its own signature still match, so
  // the refusal has to come from the global signature.
  edited.replace(edited.find("app.AppImage"), 3, "evl");
  auto comment = verify_minisign_base64(b64(key.public_file()), b64(edited), bytes(update));
  ASSERT_FALSE(comment);
  EXPECT_NE(comment.error().message().find("trusted comment"), std::string::npos);

  // This key has the same id as `key`, so comparing ids cannot reveal it and the signature check
  // itself must fail.
  TestKey other;
  auto wrong_key = verify_minisign_base64(b64(other.public_file()), b64(signature), bytes(update));
  ASSERT_FALSE(wrong_key);
  other.id[0] = 9;
  EXPECT_FALSE(verify_minisign_base64(b64(other.public_file()), b64(other.sign(update)), bytes(update)) &&
               verify_minisign_base64(b64(key.public_file()), b64(other.sign(update)), bytes(update)));
  // Now the ids differ (first byte 1 in the public key, 9 in the signature), and the message must
  // name the key id rather than the data.
  auto id_mismatch = verify_minisign_base64(b64(key.public_file()), b64(other.sign(update)), bytes(update));
  ASSERT_FALSE(id_mismatch);
  EXPECT_NE(id_mismatch.error().message().find("key id"), std::string::npos);

  EXPECT_FALSE(verify_minisign_base64("not base64!", b64(signature), bytes(update)));
  // Valid base64 whose text stops after the first comment line: the missing lines must give a
  // refusal.
  EXPECT_FALSE(verify_minisign_base64(b64(key.public_file()), b64("untrusted comment: x\n"), bytes(update)));
}

// The result is 1, 0 or -1 for newer, equal or older. Parts compare as numbers, so 1.10.0 is above
// 1.9.9 although it sorts below it as text; a leading v does not count, and a pre-release comes
// before its release.
TEST(Updater, VersionsCompareAsSemanticVersions) {
  EXPECT_EQ(compare_versions("1.2.16", "1.2.15"), 1);
  EXPECT_EQ(compare_versions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(compare_versions("v1.2.15", "1.2.15"), 0);
  EXPECT_EQ(compare_versions("1.3.0-rc.1", "1.3.0"), -1);
  EXPECT_EQ(compare_versions("1.2.14", "1.2.15"), -1);
}

// A text that is no version gives an empty optional. The limit for a part is the largest unsigned
// 64-bit number, 18446744073709551615: that is accepted and one more is refused. Parts may be left
// out ("v1", "1.2"), but not left empty ("1..2") or exceed three.
TEST(Updater, VersionsThatDoNotParseAreRefusedWithoutThrowing) {
  struct Case {
    std::string text;
    bool version;
  } cases[] = {
      {"1.2.15", true},  {"v1", true}, {"1.2", true}, {"1.3.0-rc.1+build.7", true}, {"18446744073709551615.0.0", true},
      {"1.99999999999999999999999.0", false}, {"18446744073709551616", false}, {"1..2", false}, {"1.2.3.4", false},
      {"1.-2", false}, {"+1", false}, {"1.2.x", false}, {"v", false}, {"", false}, {"1.2-", false}, {" 1.2", false},
  };
  for (const auto& c : cases) {
    std::optional<int> order;
    EXPECT_NO_THROW(order = compare_versions(c.text, "1.0.0")) << c.text;
    EXPECT_EQ(order.has_value(), c.version) << c.text;
  }
  // At the upper limit a difference of one must still count, and the major part decides before 9.9
  // is looked at.
  EXPECT_EQ(compare_versions("18446744073709551615.0.0", "18446744073709551614.9.9"), 1);
}

// The check against a feed on loopback: every feed is answered, an unreadable version with a text.
TEST(Updater, EveryFeedIsAnsweredAndAnUnreadableVersionIsRefused) {
  fake_server::FakeServer server;
  UpdaterConfig config;
  config.endpoint = server.base_url() + "/latest.json";
  config.current_version = "1.2.15";
  auto plugin = std::make_shared<UpdaterPlugin>(config, nullptr);
  // The version is pasted into the JSON unescaped, so a case may not hold quotes or backslashes.
  auto feed = [](const std::string& version) {
    return "{\"version\":\"" + version +
           "\",\"platforms\":{\"linux-x86_64\":{\"url\":\"https://example.org/a.AppImage\",\"signature\":\"c2ln\"}}}";
  };
  struct Case {
    std::string version;
    bool ok;
    std::string answer;  // the refusal text, or the offered version ("" for none)
  } cases[] = {
      {"1.99999999999999999999999.0", false,
       "the update feed is not valid: `1.99999999999999999999999.0` is not a version"},
      {"1.2.x", false, "the update feed is not valid: `1.2.x` is not a version"},
      {"", false, "the update feed is not valid: `` is not a version"},
      {"1.2.15", true, ""},
      {"v1.2.16", true, "v1.2.16"},
  };
  for (const auto& c : cases) {
    // One reply is queued for each check, so every round reads its own feed.
    server.enqueue("GET", "/latest.json", fake_server::Reply::json(200, feed(c.version)));
    struct Shared {
      std::mutex m;
      std::condition_variable cv;
      bool answered = false, ok = false;
      std::string value;
    };
    // The reply callback shares ownership of this state, so an answer that comes after a timed-out
    // round has left the loop still writes to live memory.
    auto shared = std::make_shared<Shared>();
    framework::Invocation inv;
    inv.command = "plugin:updater|check";
    inv.window_label = inv.webview_label = "main";
    inv.reply = framework::Reply([shared](bool ok, const framework::ReplyValue& v) {
      std::lock_guard lock(shared->m);
      shared->answered = true;
      shared->ok = ok;
      // Three shapes of answer become one text: a refusal is a string, an offered update an object
      // with its version, and anything else means no update. Feed 1.2.15 equals the current
      // version and so gives "".
      shared->value = v.is_string() ? v.get<std::string>() : v.is_object() ? v["version"].get<std::string>() : "";
      shared->cv.notify_all();
    });
    ASSERT_TRUE(plugin->invoke("check", std::move(inv), {}));
    std::unique_lock lock(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(lock, test_support::kHangGuard, [&] { return shared->answered; })) << c.version << ": no answer";
    EXPECT_EQ(shared->ok, c.ok) << c.version;
    EXPECT_EQ(shared->value, c.answer) << c.version;
  }
}

// The folder for verified updates lies beneath the user's cache folder as the rest of the program
// finds it, also without HOME (the account's home), never in the shared temporary folder; a
// folder others may write in is refused before anything executable is put there.
TEST(Updater, TheDownloadFolderIsTheUsersOwnAlsoWithoutHome) {
  // The expected folder is taken from the password database, which does not depend on HOME.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_TRUE(account && account->pw_dir);
  const std::string account_cache = std::string(account->pw_dir) + "/.cache/com.vantrel/updates";
  struct Case {
    const char* what;
    // An empty optional stands for a variable that is not set. A relative XDG_CACHE_HOME counts as
    // not set, as the last case shows.
    std::optional<std::string> cache, home;
    std::string expected;
  } cases[] = {
      {"XDG_CACHE_HOME", "/c", "/h", "/c/com.vantrel/updates"},
      {"HOME alone", std::nullopt, "/h", "/h/.cache/com.vantrel/updates"},
      {"no HOME", std::nullopt, std::nullopt, account_cache},
      {"a relative XDG_CACHE_HOME and no HOME", "relative", std::nullopt, account_cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    test_support::ScopedEnv home("HOME", c.home);
    auto folder = update_download_folder("com.vantrel");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, c.expected);
  }

  test_support::TempFolder root;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const std::string folder = (root.path() / "cache" / "com.vantrel" / "updates").string();
  // The AppImage runtime sets APPIMAGE to the path of the running image. Without it there is no
  // image to replace, so the update is kept in the folder and the result is an error that says
  // where.
  test_support::ScopedEnv appimage("APPIMAGE", std::nullopt);
  auto kept = install_verified_update(bytes, "Vantrel.AppImage", folder);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("saved to " + folder + "/Vantrel.AppImage"), std::string::npos)
      << kept.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder did not exist before the call, so these permissions are the ones the install gave
  // it: access for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::chmod(folder.c_str(), 0777);
  // The same folder was accepted a moment ago; only its mode, now 0777, makes the difference. The
  // new file name keeps the check below from finding the file saved earlier.
  auto refused = install_verified_update(bytes, "Other.AppImage", folder);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the update folder " + folder + " is refused"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(folder + "/Other.AppImage"));
}

}  // namespace
}  // namespace vantrel::plugins
