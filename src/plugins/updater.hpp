#pragma once
// The updater: checks the update feed, downloads the update with progress, and verifies its
// minisign signature against the configured public key before anything is installed.
//   plugin:updater|check                 {}               null, or {rid, version, currentVersion, date, body}
//   plugin:updater|download_and_install  {rid, onEvent}   progress to the onEvent callback, then null
//
// The feed ("latest.json"): {version, notes?, pub_date?, platforms: {"linux-x86_64": {url, signature}}};
// `signature` is the base64 of a minisign signature file, the public key the base64 of a minisign
// public-key file.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "framework/plugin.hpp"

namespace vantrel::plugins {

// Verifies `data` against a minisign signature file's text and a public-key file's text: the
// algorithm ("Ed", or "ED" over the BLAKE2b-512 of the data), the key id, the signature of the
// file and the global signature over the signature and the trusted comment. Fails with a
// ValidationError saying which check failed.
Status verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                       std::span<const std::uint8_t> data);
// The same with both files given as base64 of their text (the forms the feed and the
// configuration use).
Status verify_minisign_base64(std::string_view public_key_b64, std::string_view signature_b64,
                              std::span<const std::uint8_t> data);

// A version as the feed and the build write it: an optional "v", one to three dot-separated
// numbers (missing ones are 0), an optional "-pre-release" and an optional "+build" that is
// ignored. Nothing else is a version (no empty number, no sign, no number beyond 64 bits).
struct Version {
  std::array<std::uint64_t, 3> numbers{0, 0, 0};
  std::string pre_release;
};
std::optional<Version> parse_version(std::string_view text);

// -1, 0, 1 for a < b, a == b, a > b (semantic versions; a pre-release sorts before its release).
int compare_versions(const Version& a, const Version& b);
// The same for texts; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterConfig {
  std::string endpoint;        // the feed URL
  std::string public_key_b64;  // base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux-x86_64";
  std::string download_folder;  // where verified updates are kept (update_download_folder); empty: none
};

// Sends a callback message to a window's page.
using PageCallback = std::function<void(const std::string& window_label, std::int64_t callback, std::string payload_json)>;

class UpdaterPlugin final : public framework::Plugin, public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  UpdaterPlugin(UpdaterConfig config, PageCallback page_callback)
      : config_(std::move(config)), page_callback_(std::move(page_callback)) {}
  std::string_view name() const override { return "updater"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;

  struct Pending {
    std::string version;
    std::string url;
    std::string signature;
  };

 private:
  UpdaterConfig config_;
  PageCallback page_callback_;
  std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_rid_ = 1;
};

// Where verified updates are kept: "<the user's cache folder>/<identifier>/updates", the cache
// folder found as everywhere else in the program (utils::user_cache_dir: $XDG_CACHE_HOME, else
// ~/.cache of $HOME or of the user's account entry), never the shared temporary folder.
Result<std::string> update_download_folder(std::string_view identifier);

// Installs verified update bytes: replaces the running AppImage ($APPIMAGE) in place; otherwise
// keeps the verified file in `folder` (made 0700 when missing; refused when it is a link, another
// user's, or others may write in it) and fails saying where it is (nothing else to replace).
Status install_verified_update(std::span<const std::uint8_t> bytes, const std::string& file_name,
                               const std::string& folder);

}  // namespace vantrel::plugins
