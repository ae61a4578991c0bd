#pragma once
// What the files of the GTK backend share: the backend's state (Impl), the helpers for custom
// scheme answers and page texts, and the names of the page bridge. Included only by the .cpp
// files of this folder (it pulls in GTK, WebKitGTK and nlohmann/json).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "framework/gtk/gtk_backend.hpp"
#include "runtime/log.hpp"

namespace vantrel::framework::gtk::detail {

const log::Logger* logger();

inline constexpr const char* kBridgeWorld = "vantrel-bridge";
inline constexpr const char* kMessageHandler = "vantrel";
inline constexpr const char* kBridgeEvent = "__vantrel_ipc__";

// A value's JSON text as it may stand inside a script (script_safe).
std::string json_text(const nlohmann::json& value);

// One line on standard error (the refusals of the bridge and the IPC scheme).
void stderr_line(const std::string& line);

bool starts_with_origin(std::string_view uri);
// The address a window loads for its configured URL.
std::string page_url(const context::WebviewUrl& url);

// A response of a custom scheme: status, headers and a body held in memory.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body);
void finish_text(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string_view text);
std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name);
std::string percent_decode(std::string_view text);
// The request path of a URI on one of our schemes ("ipc://localhost/a%7Cb?x" -> "/a%7Cb").
std::string uri_path(std::string_view uri);

// Posted work checks the gate, so that nothing queued for a run that has ended runs later (a
// later run in the same process shares the default main context).
struct Gate {
  std::atomic<bool> open{true};
};

struct PageListener {
  std::uint64_t id = 0;
  std::string event;
  std::int64_t callback = 0;
};

}  // namespace vantrel::framework::gtk::detail

namespace vantrel::framework::gtk {

struct GtkBackend::Impl {
  GtkBackend* self = nullptr;
  mutable std::mutex mutex;
  std::shared_ptr<detail::Gate> gate = std::make_shared<detail::Gate>();
  std::thread::id loop_thread;
  std::atomic<bool> running{false};
  bool ended = false;
  std::optional<int> exit_code;
  std::optional<AppError> start_error;  // the start failed: the run ends with this error
  GMainLoop* loop = nullptr;
  BackendHost* host = nullptr;
  RunContext context;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::shared_ptr<GtkAppWindow>> windows;  // not destroyed yet, in creation order
  std::vector<std::shared_ptr<GtkTray>> trays;
  std::string icon_folder;
  std::atomic<std::uint64_t> icon_serial{1};
  bool shortcut_calls_probe = false;  // the benchmark's probe (loop_probe.hpp); set before the loop runs

  void post(std::function<void()> fn);
  void quit_loop();
  std::shared_ptr<GtkAppWindow> find(std::string_view label) const;
  std::shared_ptr<GtkAppWindow> find_by_view(WebKitWebView* view) const;
  void register_schemes();
  void serve_page(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  std::string invoke_key() const { return host ? host->invoke_key() : std::string(); }
};

}  // namespace vantrel::framework::gtk
