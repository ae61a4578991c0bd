#pragma once
// The desktop backend on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator.
//
// The GTK main loop runs on the thread that calls run(); every call from another thread is
// queued to it with g_main_context_invoke and none waits for it. Each window holds one web view:
//   vantrel://localhost/...   the application's own pages (the embedded table; unknown paths
//                             answer "/index.html"), HTML served with the content security policy
//   ipc://localhost/<cmd>     raw-body invocations (POST, the invoke key in a request header)
//   asset://localhost/<path>  local files through the asset handler (scope, ranges)
// The page bridge (window.__VANTREL__) is injected into the top frame of the application's own
// pages only; its messages reach the host through a script message handler that exists only in
// an isolated script world of that top frame, so no sub-frame and no remote page can post.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/window_config.hpp"
#include "framework/backend.hpp"

namespace vantrel::framework::gtk {

inline constexpr std::string_view kPageScheme = "vantrel";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAppOrigin = "vantrel://localhost";
inline constexpr std::string_view kIpcBase = "ipc://localhost/";
inline constexpr std::string_view kAssetBase = "asset://localhost/";

// An answer of the local asset scheme.
struct LocalAssetAnswer {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct GtkBackendOptions {
  // The policy header of one HTML page of the embedded table (path, HTML text); the HTML may be
  // rewritten (nonces). Default: the run context's policy as written.
  std::function<std::string(std::string_view path, std::string& html)> page_policy;
  // The local asset scheme: percent-encoded request path and Range header. Default: 404.
  std::function<LocalAssetAnswer(std::string_view path, std::optional<std::string_view> range)> local_asset;
  // Opens an outside address in the user's browser (links that leave the application's origin).
  std::function<void(const std::string& url)> open_external;
  // Allows WebKitWebDriver to drive the web views.
  bool automation = false;
  // WebKit's mock camera, microphone and screen in place of the real devices, so that capture
  // works under a virtual display without a desktop portal. Development builds only.
  bool mock_capture_devices = false;
  // The web views paint and composite with OpenGL as WebKit does by default; off, they draw on the
  // CPU (hardware acceleration policy "never"). compositing.hpp decides it for the program.
  bool hardware_acceleration = true;
  // Folder in which the tray's icon folder is made (tray_folder.hpp); default $XDG_RUNTIME_DIR,
  // else the user's cache folder.
  std::string runtime_folder;
  // The windows to create at start with their full definitions; when empty, the run context's
  // window specs are used.
  std::vector<context::WindowConfig> initial_windows;
  // The product name shown to automation clients.
  std::string application_name = "Vantrel";
};

// A monitor in physical pixels.
struct MonitorInfo {
  std::string name;
  double scale_factor = 1;
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};

// What the loop last saw of a window (for queries from other threads, and tests).
struct WindowSnapshot {
  std::string label;
  std::string uri;
  bool exists = false;  // the native window has been built and not destroyed
  bool loaded = false;  // its page's last load has finished
  bool visible = false;
  bool focused = false;
  bool decorated = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool rgba_visual = false;
  bool accept_focus = true;
  bool focus_on_map = true;
  int x = 0, y = 0;  // logical
  int width = 0, height = 0;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  explicit GtkBackend(GtkBackendOptions options = {});
  ~GtkBackend() override;

  // ---- Backend ----
  Result<int> run(const RunContext& context, BackendHost& host) override;
  std::string app_origin() const override { return std::string(kAppOrigin); }
  void post(std::function<void()> fn) override;
  bool on_loop_thread() const override;
  void deliver_event(const Event& event, std::optional<std::string_view> window_label) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  Result<std::shared_ptr<Window>> create_window(WindowSpec wanted) override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TrayIconSpec wanted) override;
  std::shared_ptr<TrayIcon> tray(std::string_view id) const override;
  void exit(int code) override;
  void restart() override;

  // ---- beyond the common interface (the window plug-ins, tests) ----
  // Creates a window from a full definition. `on_created` runs on the loop once the native
  // window exists (or with the error when it could not be built).
  Result<std::shared_ptr<Window>> create_window_from_config(context::WindowConfig config,
                                                            std::function<void(Status)> on_created = {});
  // Moves a window (logical pixels). Queued; fails only for an unknown label.
  Status set_position(std::string_view label, double x, double y);
  // The monitor the window is on, in physical pixels (from the loop's last view).
  std::optional<MonitorInfo> current_monitor(std::string_view label) const;
  std::optional<WindowSnapshot> snapshot(std::string_view label) const;
  // Runs a script in the main world of a window's page (tests, automation); queued.
  void evaluate_script(std::string label, std::string script);
  // Sends a callback message to a window's page ({kind: "callback", callback, payload}); queued,
  // dropped when the window is gone. `payload_json` is JSON text.
  void send_callback(std::string label, std::int64_t callback, std::string payload_json);
  bool restart_requested() const noexcept { return restart_.load(); }

 private:
  class GtkAppWindow;
  class GtkTray;
  struct Impl;
  friend class GtkAppWindow;
  friend class GtkTray;
  friend struct Impl;

  GtkBackendOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> restart_{false};
};

// The definition a WindowSpec stands for (every other setting at its default).
context::WindowConfig window_config_from_spec(const WindowSpec& wanted);

}  // namespace vantrel::framework::gtk
