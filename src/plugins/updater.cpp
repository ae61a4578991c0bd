/*
 * Brings an update from a feed to the disk in two commands. A check fetches the feed, compares its
 * version with the running one and stores a newer offer under a number. The download command takes
 * that number, streams the file into memory, verifies its signature and hands the bytes to a
 * blocking step that writes them. The mutex-guarded table of offers links the two, so a download
 * needs an earlier check that found an update. The page passes only the number; address and
 * signature come from the stored offer.
 */
#include "plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "api_clients/http_client.hpp"
#include "context/base64.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_text.hpp"
#include "utils/path_utils.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::plugins {
namespace {

using nlohmann::json;

const log::Logger* logger() { return log::get("app::plugins::updater"); }

AppError invalid(std::string text) { return AppError::ValidationError(std::move(text)); }

// Splits at "\n" and drops one "\r" before it: "a\r\nb\n" gives "a" and "b". A final newline adds
// no empty line, but blank lines inside the text are kept and count as positions when the
// signature is read.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Works on a copy, because trailing spaces and tabs are cut off before decoding.
std::optional<std::vector<std::uint8_t>> b64(std::string_view text) {
  std::string t(text);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return context::base64_decode(t);
}

}  // namespace

Status verify_minisign(std::string_view public_key_file, std::string_view signature_file,
                       std::span<const std::uint8_t> data) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail(AppError::FrameworkError("libsodium could not be initialised"));
  // Public key: an untrusted comment, then base64 of "Ed" + key id (8) + key (32).
  auto key_lines = lines_of(public_key_file);
  std::optional<std::vector<std::uint8_t>> key;
  // The first line that is neither empty nor an untrusted comment is taken as the key. The loop
  // stops there even when it does not decode; the check below then refuses it.
  for (const auto& line : key_lines) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key = b64(line);
    break;
  }
  // 2 + 8 + 32 = 42 bytes. The key must be marked "Ed" even when the signature uses the prehashed
  // "ED" form. The size is tested first, which keeps the two index reads in bounds.
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return fail(invalid("the update public key is not a minisign Ed25519 public key"));
  // Signature: untrusted comment, base64 of algorithm (2) + key id (8) + signature (64),
  // "trusted comment: <text>", base64 of the global signature (64).
  auto sig_lines = lines_of(signature_file);
  std::size_t at = 0;
  if (at < sig_lines.size() && sig_lines[at].starts_with("untrusted comment:")) ++at;
  // Three lines must follow the optional comment: with it, `at` is 1 and the file needs at least
  // four lines. The indexed reads below rely on this.
  if (sig_lines.size() < at + 3) return fail(invalid("the update signature is incomplete"));
  auto sig = b64(sig_lines[at]);
  const std::string& trusted_line = sig_lines[at + 1];
  auto global = b64(sig_lines[at + 2]);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // 2 + 8 + 64 = 74 bytes; the fixed offsets 2 and 10 used below depend on this size.
  if (!sig || sig->size() != 74) return fail(invalid("the update signature is not a minisign signature"));
  if (!trusted_line.starts_with(kTrusted)) return fail(invalid("the update signature has no trusted comment"));
  if (!global || global->size() != crypto_sign_BYTES) return fail(invalid("the update signature has no global signature"));
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail(invalid("the update signature uses an unknown algorithm"));
  // Bytes 2 to 9 hold the key id in both buffers. Comparing them gives a clearer message for a
  // wrong key; the id proves nothing by itself, the signature checks below do.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0)
    return fail(invalid("the update was signed with another key (key id mismatch)"));
  const unsigned char* pk = key->data() + 10;
  const unsigned char* file_sig = sig->data() + 10;
  int ok = -1;
  if (prehashed) {
    // The maximum size is 64 bytes, which makes this the unkeyed BLAKE2b-512. A shorter digest
    // would be a different hash and the signature would not match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(file_sig, digest, sizeof digest, pk);
  } else {
    ok = crypto_sign_verify_detached(file_sig, data.data(), data.size(), pk);
  }
  if (ok != 0) return fail(invalid("the update's signature does not match its content"));
  std::string trusted = trusted_line.substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. Without this check the comment could be changed while the file's own signature
  // still matched.
  std::vector<std::uint8_t> signed_comment(file_sig, file_sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return fail(invalid("the update signature's trusted comment does not verify"));
  return {};
}

Status verify_minisign_base64(std::string_view public_key_b64, std::string_view signature_b64,
                              std::span<const std::uint8_t> data) {
  // The decoded value is text again: a whole minisign file whose lines hold their own base64. The
  // views passed on point into `key` and `sig`, which live until the call returns.
  auto key = b64(public_key_b64);
  auto sig = b64(signature_b64);
  if (!key) return fail(invalid("the update public key is not base64"));
  if (!sig) return fail(invalid("the update signature is not base64"));
  return verify_minisign(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()),
                         std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()), data);
}

std::optional<Version> parse_version(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  // The build part is cut first, so that a dash inside it is not taken for a pre-release:
  // "1.2.0+a-b" becomes "1.2.0".
  v = v.substr(0, v.find('+'));
  Version out;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre_release = std::string(v.substr(dash + 1));
    if (out.pre_release.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  std::size_t count = 0;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    // "1.4" fills 1 and 4 and leaves the third number 0. A fourth part meets a full array, and
    // "1..2" or "1." yields an empty part; both are refused.
    if (count == out.numbers.size() || part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    // For an unsigned type from_chars accepts no sign and reports overflow through `ec`. The test
    // of `end` refuses leftovers, as in "3rc", where reading stops after the 3.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.numbers[count++] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int compare_versions(const Version& a, const Version& b) {
  // The arrays compare number by number, so 1.10.0 is above 1.9.0. The pre-release counts only
  // when all three numbers are equal, and an empty one ranks higher: 1.2.0-beta is below 1.2.0.
  if (a.numbers != b.numbers) return a.numbers < b.numbers ? -1 : 1;
  if (a.pre_release == b.pre_release) return 0;
  if (a.pre_release.empty()) return 1;
  if (b.pre_release.empty()) return -1;
  return a.pre_release < b.pre_release ? -1 : 1;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  return compare_versions(*va, *vb);
}

Result<std::string> update_download_folder(std::string_view identifier) {
  auto cache = utils::user_cache_dir();
  if (!cache) return fail(cache.error());
  return utils::path_join({*cache, std::string(identifier), "updates"});
}

Status install_verified_update(std::span<const std::uint8_t> bytes, const std::string& file_name,
                               const std::string& folder) {
  namespace fs = std::filesystem;
  const char* appimage = std::getenv("APPIMAGE");
  fs::path target;
  bool replace = appimage && *appimage && fs::is_regular_file(appimage);
  std::error_code ec;
  if (replace) {
    target = appimage;
  } else {
    if (folder.empty()) return fail(AppError::IoError("the update was verified, but no folder to keep it in is known"));
    if (int e = utils::make_private_directory(folder); e != 0)
      return fail(AppError::IoError("the update folder " + folder + " could not be created: " + std::strerror(e)));
    // An executable file goes there: the folder must be this user's alone, never reached through a link.
    utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The test reads the open descriptor, so it describes the very folder that was opened.
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. Mode 0700 or 0755
    // passes; 0775 is refused for its group write bit.
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
      return fail(AppError::IoError("the update folder " + folder +
                                    " is refused: it is a link, not this user's, or others may write in it"));
    // Only the last part of the name is kept, so it cannot lead out of the folder.
    std::string name = fs::path(file_name).filename().string();
    if (name.empty() || name == "." || name == "..") name = "update";
    target = fs::path(folder) / name;
  }
  // The temporary file sits beside its target because rename cannot move a file between file
  // systems; within one, it replaces an existing target in a single step.
  fs::path temp = target;
  temp += ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail(AppError::IoError("the update could not be written to " + temp.string()));
  }
  ::chmod(temp.c_str(), 0755);
  fs::rename(temp, target, ec);
  if (ec) return fail(AppError::IoError("the update could not be moved into place: " + ec.message()));
  // Keeping the file still counts as a failure, since nothing was installed. The download passes
  // this text on in its rejection, which is how the page learns where the file is.
  if (!replace)
    return fail(AppError::FrameworkError("the update was verified and saved to " + target.string() +
                                         "; this installation is not an AppImage and cannot be replaced in place"));
  return {};
}

namespace {

struct CheckResult {
  std::optional<UpdaterPlugin::Pending> update;
  std::string date;
  std::string body;
  std::string error;
};

// The parameters are taken by value because they must outlive each co_await. The plugin is held
// weakly, so a running check does not keep it alive.
runtime::Task<void> run_check(UpdaterConfig config, std::weak_ptr<UpdaterPlugin> weak,
                              std::function<std::uint64_t(UpdaterPlugin::Pending)> remember, framework::Reply reply) {
  api_clients::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(30);
  auto client = std::make_shared<api_clients::HttpClient>(settings);
  auto request = api_clients::HttpRequest::get(config.endpoint);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    reply.reject_text("the update feed could not be fetched: " + response.error().message);
    co_return;
  }
  if (!response->ok()) {
    reply.reject_text("the update feed answered with status " + std::to_string(response->status));
    co_return;
  }
  // With exceptions turned off, malformed JSON gives a discarded value. That is not an object, so
  // it meets the same rejection as a feed without a version.
  json feed = json::parse(response->body, nullptr, false);
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) {
    reply.reject_text("the update feed is not valid");
    co_return;
  }
  std::string version = feed["version"].get<std::string>();
  auto offered = parse_version(version);
  if (!offered) {
    reply.reject_text("the update feed is not valid: `" + version + "` is not a version");
    co_return;
  }
  auto running = parse_version(config.current_version);
  if (!running) {
    reply.reject_text("the running version `" + config.current_version + "` is not a version");
    co_return;
  }
  // An equal or older version resolves to null before the platforms are looked at, so a feed
  // without this target is an error only when it offers something newer.
  if (compare_versions(*offered, *running) <= 0) {
    reply.resolve(nullptr);
    co_return;
  }
  const json* platform = nullptr;
  if (feed.contains("platforms") && feed["platforms"].is_object() && feed["platforms"].contains(config.target))
    platform = &feed["platforms"][config.target];
  if (!platform || !platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
      !platform->contains("signature") || !(*platform)["signature"].is_string()) {
    reply.reject_text("the update feed has no update for " + config.target);
    co_return;
  }
  // The plugin may have gone while the feed was fetched; `remember` would then return 0, a number
  // that names no offer.
  if (!weak.lock()) co_return;
  UpdaterPlugin::Pending pending{version, (*platform)["url"].get<std::string>(), (*platform)["signature"].get<std::string>()};
  std::uint64_t rid = remember(pending);
  framework::ReplyValue out = framework::ReplyValue::object();
  out["rid"] = rid;
  out["version"] = version;
  out["currentVersion"] = config.current_version;
  out["date"] = feed.contains("pub_date") && feed["pub_date"].is_string() ? framework::ReplyValue(feed["pub_date"].get<std::string>())
                                                                          : framework::ReplyValue(nullptr);
  out["body"] = feed.contains("notes") && feed["notes"].is_string() ? framework::ReplyValue(feed["notes"].get<std::string>())
                                                                     : framework::ReplyValue(nullptr);
  reply.resolve(out);
}

runtime::Task<void> run_download(UpdaterConfig config, UpdaterPlugin::Pending pending, std::string window,
                                 std::int64_t on_event, PageCallback page_callback, framework::Reply reply) {
  // A callback number of 0 means that no progress is sent. The captured references point to
  // parameters kept in the coroutine frame, so they stay valid across each co_await.
  auto progress = [&](json event) {
    if (page_callback && on_event) page_callback(window, on_event, runtime::json::to_text(event));
  };
  if (!pending.url.starts_with("https://")) {
    reply.reject_text("the update is not offered over https: " + pending.url);
    co_return;
  }
  api_clients::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(30);
  auto client = std::make_shared<api_clients::HttpClient>(settings);
  auto request = api_clients::HttpRequest::get(pending.url);
  auto stream = co_await client->open(std::move(request));
  if (!stream) {
    reply.reject_text("the update could not be downloaded: " + stream.error().message);
    co_return;
  }
  if (stream->status() < 200 || stream->status() >= 300) {
    reply.reject_text("the update download answered with status " + std::to_string(stream->status()));
    co_return;
  }
  // The length is only reported to the page. A missing or unreadable header gives null, and the
  // loop below ends where the stream ends, not at this count.
  std::optional<std::uint64_t> length;
  if (auto cl = stream->header("Content-Length")) {
    try {
      length = std::stoull(std::string(*cl));
    } catch (...) {
    }
  }
  progress({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  std::vector<std::uint8_t> bytes;
  for (;;) {
    // A failed read has no result at all, while the end of the stream is a result holding an empty
    // optional, hence the two tests.
    auto chunk = co_await stream->next_chunk();
    if (!chunk) {
      reply.reject_text("the update download failed: " + chunk.error().message);
      co_return;
    }
    if (!*chunk) break;
    bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
    progress({{"event", "Progress"}, {"data", {{"chunkLength", (*chunk)->size()}}}});
  }
  progress({{"event", "Finished"}});
  // The bytes stay in memory until here, so nothing reaches the disk before the signature matches.
  Status verified = verify_minisign_base64(config.public_key_b64, pending.signature, bytes);
  if (!verified) {
    logger()->warn("Update {} refused: {}", pending.version, verified.error().message());
    reply.reject_text("the update was not installed: " + verified.error().message());
    co_return;
  }
  // A URL ending in "/files/app.AppImage?x=1" gives "app.AppImage". The name matters only when the
  // file is kept in the folder; a replaced AppImage keeps its own path.
  std::string name = pending.url.substr(pending.url.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  // Named before the co_await: g++ 12 destroys a closure temporary inside the co_await twice.
  auto install = [bytes = std::move(bytes), name, folder = config.download_folder] {
    return install_verified_update(bytes, name, folder);
  };
  auto installed = co_await runtime::blocking(std::move(install));
  if (!installed) {
    reply.reject_text(installed.error().message());
    co_return;
  }
  reply.resolve(nullptr);
}

}  // namespace

// Returns true for the commands it knows, even when it rejects the request, and false for others.
// The outcome reaches the page through the reply, not through this value.
bool UpdaterPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  const json& args = inv.body.is_raw() ? json::object() : inv.body.json();
  if (command == "check") {
    std::weak_ptr<UpdaterPlugin> weak = weak_from_this();
    // Takes the number and stores the offer under one lock, so two checks running at once get
    // different numbers. Counting starts at 1, which leaves 0 to mean none.
    auto remember = [weak](Pending p) -> std::uint64_t {
      auto self = weak.lock();
      if (!self) return 0;
      std::lock_guard lock(self->mutex_);
      std::uint64_t rid = self->next_rid_++;
      self->pending_[rid] = std::move(p);
      return rid;
    };
    auto config = config_;
    framework::Reply reply = inv.reply;
    // The task can outlive this call, so it captures copies and no reference to `inv` or the
    // plugin.
    auto make = [config, weak, remember, reply]() { return run_check(config, weak, remember, reply); };
    runtime::spawn(std::move(make), "updater check");
    return true;
  }
  if (command == "download_and_install") {
    // A raw body, or a missing, negative or fractional rid, ends up as 0, which is not in the
    // table and is rejected below.
    std::uint64_t rid = args.contains("rid") && args["rid"].is_number_unsigned() ? args["rid"].get<std::uint64_t>() : 0;
    std::int64_t on_event = args.contains("onEvent") && args["onEvent"].is_number_integer() ? args["onEvent"].get<std::int64_t>() : 0;
    std::optional<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      // The offer is copied out so that the lock is not held during the download. It stays in the
      // table, so the same rid works again after a failed attempt.
      if (auto it = pending_.find(rid); it != pending_.end()) pending = it->second;
    }
    if (!pending) {
      inv.reply.reject_text("no update with rid " + std::to_string(rid) + " (check for updates first)");
      return true;
    }
    auto config = config_;
    auto page = page_callback_;
    framework::Reply reply = inv.reply;
    std::string window = inv.window_label;
    auto make = [config, p = *pending, window, on_event, page, reply]() {
      return run_download(config, p, window, on_event, page, reply);
    };
    runtime::spawn(std::move(make), "updater download");
    return true;
  }
  return false;
}

}  // namespace vantrel::plugins
