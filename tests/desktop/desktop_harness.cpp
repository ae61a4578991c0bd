/*
 * Runs a real application on the GTK backend and lets a test drive it from a second thread. The
 * constructor sets up the page policy, asset scope, window plug-ins and a handler for the test
 * commands; `run` then serves the pages and blocks until the application exits. What pages send
 * through `report_command` lands in the mutex-guarded `Reports`, where the driver waits for it.
 * Calls to `hold_command` stay unanswered in `HeldAnswers` until the driver resolves them by
 * index.
 */
#include "desktop_harness.hpp"

#include <atomic>

#include <fstream>
#include <sstream>
#include <thread>

#include <sodium.h>

#include "context/asset_scope.hpp"
#include "context/csp.hpp"
#include "desktop/app_context.hpp"
#include "framework/gtk/window_plugins.hpp"
#include "vantrel/source_dir.hpp"

namespace vantrel::desktop_test {

using nlohmann::json;

void Reports::add(const std::string& name, json value) {
  std::lock_guard lock(mutex_);
  reports_[name].push_back(std::move(value));
  changed_.notify_all();
}

std::optional<json> Reports::wait(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_nth(name, 0, timeout);
}

std::optional<json> Reports::wait_nth(const std::string& name, std::size_t nth, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Looks up with `find`, since `operator[]` would create an empty entry for a name still awaited
  // and `has` would then claim it had been reported. The size must exceed `nth`: for `nth` 1, two
  // reports are needed.
  auto came = [&] {
    auto it = reports_.find(name);
    return it != reports_.end() && it->second.size() > nth;
  };
  if (!changed_.wait_for(lock, timeout, came)) return std::nullopt;
  return reports_[name][nth];
}

// Copies the reply out so that `resolve` runs without the mutex, which the `hold_command` handler
// also takes. The entry stays in the list, so the indexes of later calls never shift.
bool HeldAnswers::answer(std::size_t index, const framework::ReplyValue& value) {
  framework::Reply reply;
  {
    std::lock_guard lock(mutex);
    if (index >= replies.size()) return false;
    reply = replies[index];
  }
  return reply.resolve(value);
}

bool Reports::has(const std::string& name) {
  std::lock_guard lock(mutex_);
  return reports_.contains(name);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The encoded length includes the terminating NUL (32 digest bytes give 44 characters plus one),
  // so the buffer can be appended as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

namespace {

const std::filesystem::path kPages = std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/desktop/pages";

std::string mime_of(const std::filesystem::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "application/octet-stream";
}

constexpr const char* kPolicy =
    "default-src 'self' blob:; object-src 'none'; connect-src 'self' ipc: asset:; "
    "script-src 'self' 'unsafe-inline'; img-src 'self' asset:; media-src 'self' asset:;";

}  // namespace

Harness::Harness(std::filesystem::path scope_folder) {
  temp = std::filesystem::temp_directory_path() /
         ("vantrel-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(temp);
  framework::gtk::GtkBackendOptions options;
  std::vector<context::CspHash> hashes = {{context::CspDirectiveKind::script, sha256_source(read_file(kPages / "test.js"))}};
  // `html` is both input and output: the page is moved into `serve_page` and its result is put
  // back before the policy is returned.
  options.page_policy = [hashes](std::string_view, std::string& html) {
    auto served = context::serve_page(kPolicy, std::move(html), hashes, {});
    html = std::move(served.html);
    return served.policy;
  };
  context::UserFolders folders;
  auto scope = std::make_shared<context::AssetScope>(context::AssetScope::build(
      scope_folder.empty() ? std::vector<std::string>{} : std::vector<std::string>{scope_folder.string() + "/**"}, {},
      folders));
  options.local_asset = [scope](std::string_view path, std::optional<std::string_view> range) {
    return desktop::answer_local_asset(*scope, path, range);
  };
  options.runtime_folder = temp.string();
  backend = std::make_shared<framework::gtk::GtkBackend>(std::move(options));
  builder.plugin(std::make_shared<framework::gtk::WindowPlugin>(backend));
  builder.plugin(std::make_shared<framework::gtk::WebviewPlugin>(backend));
  auto r = reports;
  auto arrivals = std::make_shared<std::atomic<int>>(0);
  auto kept = held;
  // Returns true for a command it has taken, even when it rejects it or leaves it unanswered, and
  // false for names it doesn't know. It shares ownership of the reports and held replies instead
  // of pointing back at the harness.
  builder.invoke_handler([r, arrivals, kept](framework::Invocation&& inv) {
    if (inv.command == "hold_command") {  // answered when the test says
      std::size_t count = 0;
      {
        std::lock_guard lock(kept->mutex);
        kept->replies.push_back(inv.reply);
        count = kept->replies.size();
      }
      // Reported only after the reply is stored, so a driver that has seen count 1 can already
      // call `answer(0, ...)`.
      r->add("held", static_cast<int>(count));
      return true;
    }
    if (inv.command == "arrival_command") {  // answers the position in which the call arrived
      inv.reply.resolve(arrivals->fetch_add(1) + 1);
      return true;
    }
    if (inv.command == "raw_text_command") {  // answers the raw body as a text
      const auto& bytes = inv.body.bytes();
      inv.reply.resolve(std::string(bytes.begin(), bytes.end()));
      return true;
    }
    if (inv.command == "report_command") {
      const json& args = inv.body.json();
      r->add(args.value("name", ""), args.value("value", json()));
      inv.reply.resolve(nullptr);
      return true;
    }
    if (inv.command == "echo_command") {
      inv.reply.resolve(framework::ReplyValue::parse(inv.body.json().dump()));
      return true;
    }
    if (inv.command == "raw_check_command") {
      if (!inv.body.is_raw()) {
        inv.reply.reject_text("expected a raw body");
        return true;
      }
      const auto& bytes = inv.body.bytes();
      // Byte i must equal (i * 31 + 7) mod 256: 7, 38, 69, and at i = 9, 286 wraps to 30. An empty
      // body passes, so `length` has to be checked as well.
      bool pattern = true;
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != static_cast<std::uint8_t>((i * 31 + 7) & 0xff)) pattern = false;
      framework::ReplyValue out = framework::ReplyValue::object();
      out["length"] = bytes.size();
      out["pattern"] = pattern;
      out["path"] = std::string(inv.headers.get("x-file-path").value_or(""));
      out["keySeen"] = inv.headers.get("vantrel-invoke-key").has_value();
      out["window"] = inv.window_label;
      inv.reply.resolve(out);
      return true;
    }
    return false;
  });
}

Harness::~Harness() {
  std::error_code ec;
  // The `error_code` overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(temp, ec);
}

Result<int> Harness::run(std::function<void(Harness&)> driver, std::vector<framework::WindowSpec> windows) {
  framework::RunContext context;
  context.identifier = "com.vantrel.test";
  if (windows.empty()) {
    framework::WindowSpec main;
    main.label = "main";
    main.title = "Vantrel bridge test";
    main.width = 640;
    main.height = 480;
    windows.push_back(main);
  }
  context.windows = std::move(windows);
  context.access_check = framework::allow_all_plugin_calls();
  context.assets = [](std::string_view path) -> std::optional<framework::Asset> {
    // `relative_path` drops the leading slash; joining an absolute path would replace `kPages`
    // instead of extending it.
    std::filesystem::path file = kPages / std::filesystem::path(std::string(path)).relative_path();
    if (path.find("..") != std::string_view::npos || !std::filesystem::is_regular_file(file)) return std::nullopt;
    std::string bytes = read_file(file);
    return framework::Asset{mime_of(file), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  };
  auto backend_ref = backend;
  // Starts before the loop does, so a driver should wait for a page's report before relying on
  // that page. An early return, as from a failed ASSERT, still reaches `exit` and ends the run.
  std::thread driver_thread([this, driver, backend_ref] {
    driver(*this);
    backend_ref->exit(0);
  });
  Result<int> result = builder.run(std::move(context), backend);
  // The driver uses this harness, so it must finish before `run` returns, even if the application
  // exited first; a driver that never returns blocks here.
  driver_thread.join();
  return result;
}

}  // namespace vantrel::desktop_test
