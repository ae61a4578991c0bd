#include "framework/gtk/gtk_backend.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "runtime/log.hpp"

namespace vantrel::framework::gtk {
namespace {

using nlohmann::json;

const log::Logger* logger() { return log::get("app::framework::gtk::gtk_backend"); }

constexpr const char* kBridgeWorld = "vantrel-bridge";
constexpr const char* kMessageHandler = "vantrel";
constexpr const char* kBridgeEvent = "__vantrel_ipc__";

// A JSON text that may stand inside a script: U+2028 and U+2029 are line ends in older
// JavaScript, so they are written escaped (they can only occur inside strings).
std::string js_safe(std::string text) {
  for (std::size_t at = 0; (at = text.find("\xE2\x80", at)) != std::string::npos;) {
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    } else {
      at += 2;
    }
  }
  return text;
}

std::string json_text(const json& value) { return js_safe(value.dump(-1, ' ', false, json::error_handler_t::replace)); }
std::string json_text(const ReplyValue& value) {
  return js_safe(value.dump(-1, ' ', false, ReplyValue::error_handler_t::replace));
}

void stderr_line(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

bool starts_with_origin(std::string_view uri) {
  return uri == kAppOrigin || uri.starts_with(std::string(kAppOrigin) + "/");
}

std::string page_url(const context::WebviewUrl& url) {
  if (url.kind != context::WebviewUrl::Kind::app) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

// A response of a custom scheme: status, headers and a body held in memory.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
  gsize size = body ? g_bytes_get_size(body) : 0;
  GInputStream* stream = body ? g_memory_input_stream_new_from_bytes(body) : g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  finish_request(request, status, content_type, headers, bytes);
  g_bytes_unref(bytes);
}

std::optional<std::string> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The request path of a URI on one of our schemes ("ipc://localhost/a%7Cb?x" -> "/a%7Cb").
std::string uri_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto path_start = uri.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  std::string_view path = uri.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

}  // namespace

context::WindowConfig window_config_from_spec(const WindowSpec& wanted) {
  context::WindowConfig c;
  c.label = wanted.label;
  if (wanted.url.starts_with("http://") || wanted.url.starts_with("https://")) {
    c.url = {context::WebviewUrl::Kind::external, wanted.url};
  } else if (wanted.url.find("://") != std::string::npos) {
    c.url = {context::WebviewUrl::Kind::custom_protocol, wanted.url};
  } else {
    c.url = {context::WebviewUrl::Kind::app, wanted.url};
  }
  if (!wanted.title.empty()) c.title = wanted.title;
  c.width = wanted.width;
  c.height = wanted.height;
  c.x = wanted.x;
  c.y = wanted.y;
  c.center = wanted.center;
  c.resizable = wanted.resizable;
  c.visible = wanted.visible;
  c.focus = wanted.focus;
  c.decorations = wanted.decorations;
  c.always_on_top = wanted.always_on_top;
  c.skip_taskbar = wanted.skip_taskbar;
  c.transparent = wanted.transparent;
  return c;
}

// ---- shared state ----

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

struct GtkBackend::Impl {
  GtkBackend* self = nullptr;
  mutable std::mutex mutex;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::thread::id loop_thread;
  std::atomic<bool> running{false};
  bool ended = false;
  std::optional<int> exit_code;
  GMainLoop* loop = nullptr;
  BackendHost* host = nullptr;
  RunContext context;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::shared_ptr<GtkAppWindow>> windows;  // not destroyed yet, in creation order
  std::vector<std::shared_ptr<GtkTray>> trays;
  std::string icon_folder;
  std::atomic<std::uint64_t> icon_serial{1};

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

// ---- windows ----

class GtkBackend::GtkAppWindow final : public Window, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  GtkAppWindow(std::weak_ptr<GtkBackend> backend, context::WindowConfig config)
      : backend_(std::move(backend)), config_(std::move(config)) {
    snapshot_.label = config_.label;
  }

  const std::string& label() const override { return config_.label; }

  Status show() override {
    return on_loop([](GtkAppWindow& w) {
      gtk_widget_show_all(w.window_);
      w.update_snapshot();
    });
  }
  Status hide() override {
    return on_loop([](GtkAppWindow& w) {
      gtk_widget_hide(w.window_);
      w.update_snapshot();
    });
  }
  Status set_focus() override {
    return on_loop([](GtkAppWindow& w) {
      gtk_widget_show_all(w.window_);
      gtk_window_present_with_time(GTK_WINDOW(w.window_), GDK_CURRENT_TIME);
      if (GdkWindow* gw = gtk_widget_get_window(w.window_)) gdk_window_focus(gw, GDK_CURRENT_TIME);
      w.update_snapshot();
    });
  }
  Result<bool> is_visible() const override {
    auto backend = backend_.lock();
    if (!backend || gone_) return fail(gone());
    std::lock_guard lock(backend->impl_->mutex);
    return snapshot_.visible;
  }
  Status close() override {
    return on_loop([](GtkAppWindow& w) { w.request_close(); });
  }
  Status destroy() override {
    return on_loop([](GtkAppWindow& w) { gtk_widget_destroy(w.window_); });
  }

  // Destroys the native window without asking the hooks (the end of the run).
  void destroy_native() {
    if (window_) gtk_widget_destroy(window_);
  }

  Status move_to(double x, double y) {
    return on_loop([x, y](GtkAppWindow& w) {
      gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(x), static_cast<int>(y));
      w.update_snapshot();
    });
  }

  WindowSnapshot snapshot() const {
    auto backend = backend_.lock();
    if (!backend) return snapshot_;
    std::lock_guard lock(backend->impl_->mutex);
    return snapshot_;
  }
  std::optional<MonitorInfo> monitor() const {
    auto backend = backend_.lock();
    if (!backend) return std::nullopt;
    std::lock_guard lock(backend->impl_->mutex);
    return monitor_;
  }

  // ---- on the loop ----

  // Builds the native window and its web view.
  Status build(Impl& impl);
  void request_close();
  void on_destroyed();
  void update_snapshot();
  void send_to_page(const std::string& message_json);
  void evaluate(const std::string& script);
  void handle_message(const std::string& envelope_text);
  void deliver(const Event& event);
  bool built() const { return window_ != nullptr; }
  WebKitWebView* view() const { return view_; }
  bool gone_flag() const { return gone_; }

 private:
  AppError gone() const { return AppError::FrameworkError("window `" + config_.label + "` does not exist"); }

  template <typename F>
  Status on_loop(F&& fn) {
    auto backend = backend_.lock();
    if (!backend || gone_) return fail(gone());
    std::weak_ptr<GtkAppWindow> weak = weak_from_this();
    backend->post([weak, fn = std::forward<F>(fn)]() mutable {
      auto self = weak.lock();
      if (self && self->window_ && !self->gone_) fn(*self);
    });
    return {};
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer data);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);

  std::string bridge_script(const std::string& key) const;
  void open_outside(const std::string& url);

  std::weak_ptr<GtkBackend> backend_;
  context::WindowConfig config_;
  std::atomic<bool> gone_{false};
  WindowSnapshot snapshot_;  // guarded by the backend's mutex
  std::optional<MonitorInfo> monitor_;

  // loop thread only
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong message_handler_ = 0;
  std::vector<PageListener> listeners_;
  std::vector<std::shared_ptr<GtkAppWindow>>* registry_ = nullptr;
};

std::string GtkBackend::GtkAppWindow::bridge_script(const std::string& key) const {
  json values = {{"key", key}, {"label", config_.label}, {"ipc", kIpcBase}, {"asset", kAssetBase},
                 {"event", kBridgeEvent}};
  return "(function(){\n"
         "if (window.top !== window) return;\n"
         "var v = " + json_text(values) + ";\n"
         "var bridge = {};\n"
         "function ro(name, value){ Object.defineProperty(bridge, name, {value: value, enumerable: true}); }\n"
         "ro('protocol', 1); ro('invokeKey', v.key); ro('windowLabel', v.label);\n"
         "ro('ipcBase', v.ipc); ro('assetBase', v.asset);\n"
         "ro('postMessage', function(text){ document.dispatchEvent(new CustomEvent(v.event, {detail: String(text)})); });\n"
         "bridge.receive = undefined;\n"
         "Object.defineProperty(window, '__VANTREL__', {value: bridge, writable: false, configurable: false});\n"
         "})();\n";
}

namespace {

// Runs in the isolated world of the top frame, the only place where the message handler exists.
std::string relay_script() {
  return std::string("(function(){\n"
                     "if (window.top !== window) return;\n"
                     "var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.") +
         kMessageHandler +
         ";\n"
         "if (!h) return;\n"
         "document.addEventListener('" +
         kBridgeEvent +
         "', function(e){\n"
         "  if (typeof e.detail !== 'string') return;\n"
         "  h.postMessage(JSON.stringify({origin: location.origin, top: window.top === window, text: e.detail}));\n"
         "}, true);\n"
         "})();\n";
}

}  // namespace

Status GtkBackend::GtkAppWindow::build(Impl& impl) {
  registry_ = &impl.windows;
  const std::string key = impl.invoke_key();

  content_ = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string main_script = bridge_script(key);
  WebKitUserScript* bridge =
      webkit_user_script_new(main_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
  std::string relay_text = relay_script();
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relay_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content_, kMessageHandler,
                                                                              kBridgeWorld)) {
    g_object_unref(content_);
    content_ = nullptr;
    return fail(AppError::FrameworkError("the page bridge could not be registered"));
  }
  message_handler_ = g_signal_connect(content_, "script-message-received::vantrel", G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, config_.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, config_.devtools.value_or(false) ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());

  bool automation = webkit_web_context_is_automation_allowed(impl.web_context);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config_.width), static_cast<int>(config_.height));
  gtk_window_set_resizable(w, config_.resizable);
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_deletable(w, config_.closable);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_keep_below(w, config_.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, config_.skip_taskbar);
  gtk_window_set_focus_on_map(w, config_.focus);
  gtk_window_set_accept_focus(w, config_.focusable);
  if (config_.visible_on_all_workspaces) gtk_window_stick(w);
  if (config_.min_width || config_.min_height || config_.max_width || config_.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (config_.min_width || config_.min_height) {
      geometry.min_width = static_cast<int>(config_.min_width.value_or(0));
      geometry.min_height = static_cast<int>(config_.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config_.max_width || config_.max_height) {
      geometry.max_width = static_cast<int>(config_.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(config_.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (config_.background_color) {
    const auto& c = *config_.background_color;
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  if (config_.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (config_.x && config_.y) {
    gtk_window_move(w, static_cast<int>(*config_.x), static_cast<int>(*config_.y));
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // A window that cannot be resized keeps its content size exactly (the web view would ask for
  // its own natural size otherwise).
  if (!config_.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config_.width), static_cast<int>(config_.height));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  if (config_.maximized) gtk_window_maximize(w);
  if (config_.fullscreen) gtk_window_fullscreen(w);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  if (config_.visible) gtk_widget_show_all(window_);

  webkit_web_view_load_uri(view_, page_url(config_.url).c_str());
  update_snapshot();
  return {};
}

void GtkBackend::GtkAppWindow::update_snapshot() {
  auto backend = backend_.lock();
  if (!backend || !window_) return;
  WindowSnapshot s;
  s.label = config_.label;
  s.exists = true;
  GtkWindow* w = GTK_WINDOW(window_);
  s.visible = gtk_widget_get_visible(window_);
  s.focused = gtk_window_is_active(w);
  s.decorated = gtk_window_get_decorated(w);
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
  s.keep_above = config_.always_on_top;
  s.accept_focus = gtk_window_get_accept_focus(w);
  s.focus_on_map = gtk_window_get_focus_on_map(w);
  GdkVisual* visual = gtk_widget_get_visual(window_);
  s.rgba_visual = visual && visual == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
  gtk_window_get_position(w, &s.x, &s.y);
  gtk_window_get_size(w, &s.width, &s.height);
  if (view_) {
    const char* uri = webkit_web_view_get_uri(view_);
    s.uri = uri ? uri : "";
  }
  std::optional<MonitorInfo> m;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    MonitorInfo info;
    int scale = gdk_monitor_get_scale_factor(monitor);
    info.scale_factor = scale;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &wa);
    info.x = g.x * scale;
    info.y = g.y * scale;
    info.width = g.width * scale;
    info.height = g.height * scale;
    info.work_x = wa.x * scale;
    info.work_y = wa.y * scale;
    info.work_width = wa.width * scale;
    info.work_height = wa.height * scale;
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model ? model : "";
    m = info;
  }
  std::lock_guard lock(backend->impl_->mutex);
  snapshot_ = s;
  monitor_ = m;
}

void GtkBackend::GtkAppWindow::request_close() {
  auto backend = backend_.lock();
  if (!backend || !window_) return;
  BackendHost* host = backend->impl_->host;
  if (host && !host->close_requested(shared_from_this())) return;
  if (window_) gtk_widget_destroy(window_);
}

void GtkBackend::GtkAppWindow::on_destroyed() {
  if (gone_.exchange(true)) return;
  auto self = shared_from_this();  // alive until the hooks have run
  if (content_ && message_handler_) g_signal_handler_disconnect(content_, message_handler_);
  if (content_) {
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kMessageHandler, kBridgeWorld);
    g_object_unref(content_);
  }
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  content_ = nullptr;
  message_handler_ = 0;
  view_ = nullptr;
  window_ = nullptr;
  listeners_.clear();
  auto backend = backend_.lock();
  if (!backend) return;
  std::size_t remaining = 0;
  BackendHost* host = nullptr;
  {
    std::lock_guard lock(backend->impl_->mutex);
    snapshot_.exists = false;
    snapshot_.visible = false;
    auto& list = backend->impl_->windows;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    remaining = list.size();
    host = backend->impl_->host;
  }
  if (host) host->window_destroyed(self, remaining);
}

gboolean GtkBackend::GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->request_close();
  return TRUE;  // destroyed by request_close when the hooks allow it
}

void GtkBackend::GtkAppWindow::on_destroy(GtkWidget*, gpointer data) { static_cast<GtkAppWindow*>(data)->on_destroyed(); }

gboolean GtkBackend::GtkAppWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  WindowSnapshot before = self->snapshot();
  self->update_snapshot();
  WindowSnapshot after = self->snapshot();
  auto backend = self->backend_.lock();
  if (backend && backend->impl_->host) {
    if (after.x != before.x || after.y != before.y)
      backend->impl_->host->window_event(self->shared_from_this(), WindowEventKind::moved);
    if (after.width != before.width || after.height != before.height)
      backend->impl_->host->window_event(self->shared_from_this(), WindowEventKind::resized);
  }
  (void)event;
  return FALSE;
}

gboolean GtkBackend::GtkAppWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  self->update_snapshot();
  if (auto backend = self->backend_.lock(); backend && backend->impl_->host)
    backend->impl_->host->window_event(self->shared_from_this(), WindowEventKind::focused);
  return FALSE;
}

gboolean GtkBackend::GtkAppWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  self->update_snapshot();
  if (auto backend = self->backend_.lock(); backend && backend->impl_->host)
    backend->impl_->host->window_event(self->shared_from_this(), WindowEventKind::unfocused);
  return FALSE;
}

void GtkBackend::GtkAppWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkBackend::GtkAppWindow::send_to_page(const std::string& message_json) {
  evaluate("(function(m){var b=window.__VANTREL__;if(b&&typeof b.receive==='function')b.receive(m);})(" +
           message_json + ");");
}

void GtkBackend::GtkAppWindow::deliver(const Event& event) {
  for (const auto& l : listeners_) {
    if (l.event != event.name) continue;
    std::string payload = event.payload.empty() ? "null" : event.payload;
    std::string message = "{\"kind\":\"callback\",\"callback\":" + std::to_string(l.callback) +
                          ",\"payload\":{\"event\":" + json_text(json(event.name)) + ",\"id\":" + std::to_string(l.id) +
                          ",\"payload\":" + js_safe(payload) + "}}";
    send_to_page(message);
  }
}

void GtkBackend::GtkAppWindow::handle_message(const std::string& envelope_text) {
  auto backend = backend_.lock();
  if (!backend || !backend->impl_->host) return;
  json envelope = json::parse(envelope_text, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("text") || !envelope["text"].is_string()) {
    stderr_line("IPC message refused: not a message of the page bridge");
    return;
  }
  json message = json::parse(envelope["text"].get<std::string>(), nullptr, false);
  if (!message.is_object() || message.value("kind", "") != "invoke" || !message.contains("id") ||
      !message["id"].is_number_integer() || !message.contains("cmd") || !message["cmd"].is_string()) {
    stderr_line("IPC message refused: not an invocation");
    return;
  }
  const std::int64_t id = message["id"].get<std::int64_t>();
  Invocation inv;
  inv.command = message["cmd"].get<std::string>();
  inv.body = InvokeBody::from_json(message.contains("payload") && !message["payload"].is_null() ? message["payload"]
                                                                                                 : json::object());
  inv.window_label = config_.label;
  inv.webview_label = config_.label;
  inv.source.invoke_key = message.contains("key") && message["key"].is_string() ? message["key"].get<std::string>() : "";
  inv.source.origin = envelope.value("origin", "");
  inv.source.top_frame = envelope.value("top", false);

  // The page's listeners are kept here: events for this window are pushed to them.
  std::function<void(bool, const ReplyValue&)> on_listen;
  if (inv.command == "plugin:event|listen" || inv.command == "plugin:event|unlisten") {
    const json& args = inv.body.json();
    std::string event = args.value("event", "");
    bool listen = inv.command == "plugin:event|listen";
    std::int64_t callback = listen && args.contains("handler") && args["handler"].is_number_integer()
                                ? args["handler"].get<std::int64_t>()
                                : 0;
    std::uint64_t event_id = !listen && args.contains("eventId") && args["eventId"].is_number_unsigned()
                                 ? args["eventId"].get<std::uint64_t>()
                                 : 0;
    std::weak_ptr<GtkAppWindow> weak = weak_from_this();
    on_listen = [weak, listen, event, callback, event_id](bool ok, const ReplyValue& value) {
      auto self = weak.lock();
      if (!self || !ok) return;
      if (listen && value.is_number_unsigned()) {
        self->listeners_.push_back(PageListener{value.get<std::uint64_t>(), event, callback});
      } else if (!listen) {
        std::erase_if(self->listeners_, [&](const PageListener& l) { return l.id == event_id; });
      }
    };
  }

  std::weak_ptr<GtkAppWindow> weak = weak_from_this();
  std::weak_ptr<GtkBackend> weak_backend = backend_;
  inv.reply = Reply([weak, weak_backend, id, on_listen](bool ok, const ReplyValue& value) {
    auto backend = weak_backend.lock();
    if (!backend) return;
    ReplyValue message = ReplyValue::object();
    message["kind"] = "reply";
    message["id"] = id;
    message["ok"] = ok;
    message[ok ? "value" : "error"] = value;
    std::string text = json_text(message);
    backend->post([weak, text = std::move(text), on_listen, ok, value]() {
      if (on_listen) on_listen(ok, value);
      if (auto self = weak.lock(); self && self->view_) self->send_to_page(text);
    });
  });
  backend->impl_->host->deliver_invocation(std::move(inv));
}

// WebKitGTK 4.1 hands the message over as a WebKitJavascriptResult.
void GtkBackend::GtkAppWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                                 gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string envelope = text ? text : "";
  g_free(text);
  self->handle_message(envelope);
}

void GtkBackend::GtkAppWindow::open_outside(const std::string& url) {
  auto backend = backend_.lock();
  if (!backend) return;
  if (!(url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
        url.starts_with("tel:")))
    return;
  if (backend->options_.open_external) backend->options_.open_external(url);
}

gboolean GtkBackend::GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    self->open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  bool own = starts_with_origin(uri) || uri.starts_with("about:") || uri.starts_with("blob:") ||
             uri.starts_with("data:") || uri.starts_with(std::string(kAssetBase));
  if (own) return FALSE;
  // A link the user follows out of the application opens in the browser; frames of https pages
  // (which the policy admits) load in place. A top-frame load that leaves the origin by other
  // means is stopped in on_load_changed.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    self->open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (self->config_.url.kind != context::WebviewUrl::Kind::app) return FALSE;
  return FALSE;
}

void GtkBackend::GtkAppWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string uri = raw ? raw : "";
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    bool app_window = self->config_.url.kind == context::WebviewUrl::Kind::app;
    if (app_window && !uri.empty() && !starts_with_origin(uri) && !uri.starts_with("about:")) {
      webkit_web_view_stop_loading(view);
      self->open_outside(uri);
      webkit_web_view_load_uri(view, page_url(self->config_.url).c_str());
    }
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->listeners_.clear();  // the page that registered them is gone
    self->update_snapshot();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    logger()->info("Window {} loaded {}", self->config_.label, uri);
    self->update_snapshot();
  }
}

gboolean GtkBackend::GtkAppWindow::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* raw = webkit_web_view_get_uri(view);
  bool own = raw && starts_with_origin(raw);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool wanted = webkit_user_media_permission_is_for_audio_device(media) ||
                  webkit_user_media_permission_is_for_display_device(media);
    if (own && wanted) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    if (own) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* GtkBackend::GtkAppWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = webkit_uri_request_get_uri(request)) self->open_outside(uri);
  return nullptr;
}

void GtkBackend::GtkAppWindow::on_view_close(WebKitWebView*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->request_close();
}

// ---- tray ----

class GtkBackend::GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
 public:
  GtkTray(std::weak_ptr<GtkBackend> backend, TrayIconSpec wanted)
      : backend_(std::move(backend)), id_(wanted.id), spec_(std::move(wanted)) {}

  const std::string& id() const override { return id_; }

  Status set_icon(Image icon) override {
    {
      std::lock_guard lock(mutex_);
      spec_.icon = icon;
    }
    return on_loop([icon = std::move(icon)](GtkTray& t) { t.apply_icon(icon); });
  }
  Status set_icon_as_template(bool as_template) override {
    std::lock_guard lock(mutex_);
    spec_.icon_as_template = as_template;  // the panels of this desktop draw the icon as it is
    return {};
  }
  Status set_item_label(std::string_view item_id, std::string label) override {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(spec_.menu.begin(), spec_.menu.end(), [&](const MenuEntry& e) {
        return e.kind == MenuEntry::Kind::item && e.id == item_id;
      });
      if (it == spec_.menu.end()) return fail(AppError::NotFoundError("menu item `" + std::string(item_id) + "`"));
      it->label = label;
    }
    return on_loop([id = std::string(item_id), label = std::move(label)](GtkTray& t) {
      auto it = t.items_.find(id);
      if (it != t.items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
    });
  }
  std::optional<std::string> item_label(std::string_view item_id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& e : spec_.menu)
      if (e.kind == MenuEntry::Kind::item && e.id == item_id) return e.label;
    return std::nullopt;
  }

  void build(Impl& impl) {
    folder_ = impl.icon_folder;
    std::vector<MenuEntry> entries;
    Image icon;
    {
      std::lock_guard lock(mutex_);
      entries = spec_.menu;
      icon = spec_.icon;
    }
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& entry : entries) {
      GtkWidget* item = nullptr;
      if (entry.kind == MenuEntry::Kind::separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        items_[entry.id] = item;
        auto* id = new std::string(entry.id);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), this,
                              nullptr, GConnectFlags(0));
        g_object_set_data_full(G_OBJECT(item), "vantrel-item-id", id,
                               [](gpointer p) { delete static_cast<std::string*>(p); });
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    std::string name = write_icon(icon);
    indicator_ = app_indicator_new(("vantrel-" + id_).c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), "Vantrel");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (spec_.title) app_indicator_set_label(indicator_, spec_.title->c_str(), "");
  }

  void teardown() {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    items_.clear();
    for (const auto& file : files_) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
    files_.clear();
  }

 private:
  template <typename F>
  Status on_loop(F&& fn) {
    auto backend = backend_.lock();
    if (!backend) return fail(AppError::FrameworkError("the tray is gone"));
    std::weak_ptr<GtkTray> weak = weak_from_this();
    backend->post([weak, fn = std::forward<F>(fn)]() mutable {
      if (auto self = weak.lock(); self && self->menu_) fn(*self);
    });
    return {};
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "vantrel-item-id"));
    auto backend = self->backend_.lock();
    if (!id || !backend || !backend->impl_->host || !self->spec_.on_menu_event) return;
    std::string chosen = *id;
    self->spec_.on_menu_event(backend->impl_->host->handle(), chosen);
  }

  // Writes the icon as a PNG file under a new name (indicator hosts cache icons by name).
  std::string write_icon(const Image& icon) {
    auto backend = backend_.lock();
    std::uint64_t serial = backend ? backend->impl_->icon_serial.fetch_add(1) : 0;
    std::string name = "vantrel-tray-" + id_ + "-" + std::to_string(serial);
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4)
      return name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    std::string path = folder_ + "/" + name + ".png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
      logger()->warn("The tray icon could not be written: {}", error ? error->message : "unknown");
      if (error) g_error_free(error);
    } else {
      files_.push_back(path);
    }
    g_object_unref(pixbuf);
    return name;
  }

  void apply_icon(const Image& icon) {
    if (!indicator_) return;
    std::string old = files_.empty() ? std::string() : files_.back();
    std::string name = write_icon(icon);
    app_indicator_set_icon_full(indicator_, name.c_str(), "Vantrel");
    if (!old.empty() && files_.size() > 1) {
      std::error_code ec;
      std::filesystem::remove(old, ec);
      std::erase(files_, old);
    }
  }

  std::weak_ptr<GtkBackend> backend_;
  std::string id_;
  mutable std::mutex mutex_;
  TrayIconSpec spec_;
  std::string folder_;
  // loop thread only
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::vector<std::string> files_;
};

// ---- the backend ----

void GtkBackend::Impl::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex);
    if (ended || exit_code) return;
  }
  struct Job {
    std::shared_ptr<Gate> gate;
    std::function<void()> fn;
  };
  auto* job = new Job{gate, std::move(fn)};
  auto run = [](gpointer data) -> gboolean {
    auto* j = static_cast<Job*>(data);
    if (j->gate->open.load()) {
      try {
        j->fn();
      } catch (const std::exception& e) {
        logger()->error("A task on the event loop failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<Job*>(data); };
  if (self->on_loop_thread()) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, job, drop);
  } else {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, job, drop);
  }
}

void GtkBackend::Impl::quit_loop() {
  if (loop) g_main_loop_quit(loop);
}

std::shared_ptr<GtkBackend::GtkAppWindow> GtkBackend::Impl::find(std::string_view label) const {
  std::lock_guard lock(mutex);
  for (const auto& w : windows)
    if (w->label() == label && !w->gone_flag()) return w;
  return nullptr;
}

std::shared_ptr<GtkBackend::GtkAppWindow> GtkBackend::Impl::find_by_view(WebKitWebView* view) const {
  std::lock_guard lock(mutex);
  for (const auto& w : windows)
    if (w->view() == view) return w;
  return nullptr;
}

void GtkBackend::Impl::register_schemes() {
  web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (std::string_view scheme : {kPageScheme, kIpcScheme, kAssetScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_page(r); }, this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_ipc(r); }, this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_asset(r); }, this, nullptr);
}

void GtkBackend::Impl::serve_page(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!starts_with_origin(uri)) {
    finish_text(request, 404, "text/plain", {}, "not found");
    return;
  }
  std::string path = percent_decode(uri_path(uri));
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Asset> asset = context.assets ? context.assets(path) : std::nullopt;
  if (!asset) {
    path = "/index.html";  // unknown paths answer the page
    asset = context.assets ? context.assets(path) : std::nullopt;
  }
  if (!asset) {
    finish_text(request, 404, "text/plain", {}, "not found");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  GBytes* body = nullptr;
  if (asset->mime_type.starts_with("text/html")) {
    std::string html(asset->bytes.begin(), asset->bytes.end());
    std::string policy = self->options_.page_policy ? self->options_.page_policy(path, html)
                                                    : context.content_security_policy;
    if (!policy.empty()) headers.emplace_back("Content-Security-Policy", policy);
    body = g_bytes_new(html.data(), html.size());
  } else {
    body = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  }
  headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  finish_request(request, 200, asset->mime_type, headers, body);
  g_bytes_unref(body);
}

namespace {

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "content-type, x-file-path, vantrel-invoke-key"}};
}

// Reads a request body to its end without blocking the loop, then calls done.
struct BodyReader {
  GInputStream* stream = nullptr;
  std::vector<std::uint8_t> bytes;
  std::function<void(bool ok, std::vector<std::uint8_t>)> done;

  static void start(GInputStream* stream, std::function<void(bool, std::vector<std::uint8_t>)> done) {
    auto* reader = new BodyReader{stream, {}, std::move(done)};
    reader->next();
  }
  void next() {
    g_input_stream_read_bytes_async(stream, 1 << 20, G_PRIORITY_DEFAULT, nullptr, &BodyReader::on_read, this);
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<BodyReader*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!chunk) {
      if (error) g_error_free(error);
      self->finish(false);
      return;
    }
    gsize size = 0;
    auto* data_ptr = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
      g_bytes_unref(chunk);
      self->finish(true);
      return;
    }
    self->bytes.insert(self->bytes.end(), data_ptr, data_ptr + size);
    g_bytes_unref(chunk);
    self->next();
  }
  void finish(bool ok) {
    auto callback = std::move(done);
    auto out = std::move(bytes);
    g_object_unref(stream);
    delete this;
    callback(ok, std::move(out));
  }
};

}  // namespace

void GtkBackend::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_raw ? method_raw : "GET";
  std::optional<std::string> origin = request_header(request, "Origin");
  if (origin && *origin != kAppOrigin) {
    stderr_line("IPC request refused: origin is not the application's");
    finish_text(request, 403, "text/plain", {}, "");
    return;
  }
  if (method == "OPTIONS") {
    finish_text(request, 204, "text/plain", cors_headers(), "");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view ? find_by_view(view) : nullptr;
  std::optional<std::string> key = request_header(request, "Vantrel-Invoke-Key");
  std::string expected = invoke_key();
  bool key_ok = key && !expected.empty() && key->size() == expected.size();
  if (key_ok) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>((*key)[i] ^ expected[i]);
    key_ok = diff == 0;
  }
  if (method != "POST" || !window || !key_ok || !host) {
    stderr_line(std::string("IPC request refused: ") +
                (method != "POST" ? "not a POST" : !window ? "not from a window of the application" : "wrong invoke key"));
    finish_text(request, 403, "text/plain", headers, "");
    return;
  }
  std::string command = percent_decode(uri_path(webkit_uri_scheme_request_get_uri(request)).substr(1));
  Headers inv_headers;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (g_ascii_strcasecmp(name, "Vantrel-Invoke-Key") == 0) continue;  // never handed on
      inv_headers.append(name, value);
    }
  }
  g_object_ref(request);
  std::weak_ptr<GtkAppWindow> weak_window = window;
  std::weak_ptr<GtkBackend> weak_backend = self->weak_from_this();
  std::string label = window->label();
  std::string source_origin = origin.value_or("");
  auto deliver = [this, request, weak_backend, weak_window, command, label, source_origin, headers,
                  inv_headers = std::move(inv_headers), key = *key](bool ok, std::vector<std::uint8_t> body) mutable {
    auto backend = weak_backend.lock();
    if (!backend || !host || !ok) {
      if (backend) finish_text(request, 400, "application/json", headers, "\"the request body could not be read\"");
      g_object_unref(request);
      return;
    }
    Invocation inv;
    inv.command = command;
    inv.body = InvokeBody::from_bytes(std::move(body));
    inv.headers = std::move(inv_headers);
    inv.window_label = label;
    inv.webview_label = label;
    inv.source.invoke_key = key;
    inv.source.origin = source_origin.empty() ? std::string(kAppOrigin) : source_origin;
    inv.source.top_frame = true;  // only the top frame carries the key
    auto* held = request;
    inv.reply = Reply([weak_backend, held, headers](bool ok, const ReplyValue& value) {
      auto backend = weak_backend.lock();
      if (!backend) return;
      std::string text = value.dump(-1, ' ', false, ReplyValue::error_handler_t::replace);
      backend->post([held, headers, ok, text = std::move(text)] {
        finish_text(held, ok ? 200 : 400, "application/json", headers, text);
        g_object_unref(held);
      });
    });
    Reply reply = inv.reply;
    host->deliver_invocation(std::move(inv));
    (void)reply;
  };
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) {
    deliver(true, {});
    return;
  }
  BodyReader::start(body, std::move(deliver));
}

void GtkBackend::Impl::serve_asset(WebKitURISchemeRequest* request) {
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_raw ? method_raw : "GET";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
      {"Access-Control-Allow-Headers", "range"},
      {"Access-Control-Expose-Headers", "content-range, content-length, accept-ranges"}};
  if (method == "OPTIONS") {
    headers.emplace_back("Access-Control-Allow-Methods", "GET");
    finish_text(request, 204, "text/plain", headers, "");
    return;
  }
  std::string path = uri_path(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> range = request_header(request, "Range");
  LocalAssetAnswer answer;
  if (self->options_.local_asset) answer = self->options_.local_asset(path, range);
  std::string content_type = "application/octet-stream";
  for (auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = value;
    } else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0) {
      headers.emplace_back(name, value);
    }
  }
  GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
  finish_request(request, answer.status, content_type, headers, body);
  g_bytes_unref(body);
}

GtkBackend::GtkBackend(GtkBackendOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

GtkBackend::~GtkBackend() {
  impl_->gate->open = false;
}

Result<int> GtkBackend::run(const RunContext& context, BackendHost& host) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->running || impl_->ended) return fail(AppError::FrameworkError("the GTK backend runs once"));
  }
  if (!gtk_init_check(nullptr, nullptr))
    return fail(AppError::FrameworkError("GTK could not be started: no display (is DISPLAY set?)"));
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
    impl_->loop_thread = std::this_thread::get_id();
    impl_->host = &host;
    impl_->context = context;
  }
  std::string folder = options_.runtime_folder;
  if (folder.empty()) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    folder = runtime && *runtime ? runtime : g_get_tmp_dir();
  }
  impl_->icon_folder = folder + "/vantrel-tray-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(impl_->icon_folder, ec);

  impl_->register_schemes();
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(impl_->web_context, TRUE);
    g_signal_connect(impl_->web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<GtkBackend*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->options_.application_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* s = static_cast<GtkBackend*>(d);
                                          auto main = s->impl_->find("main");
                                          return main ? main->view() : nullptr;
                                        }),
                                        data);
                     }),
                     this);
  }
  impl_->loop = g_main_loop_new(nullptr, FALSE);

  auto finish = [this] {
    impl_->gate->open = false;
    std::vector<std::shared_ptr<GtkAppWindow>> left;
    std::vector<std::shared_ptr<GtkTray>> trays;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->ended = true;
      impl_->host = nullptr;
      left = impl_->windows;
      trays = impl_->trays;
    }
    for (auto& t : trays) t->teardown();
    for (auto& w : left)
      if (w->built() && !w->gone_flag()) w->destroy_native();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->windows.clear();
      impl_->trays.clear();
    }
    std::error_code ec2;
    std::filesystem::remove_all(impl_->icon_folder, ec2);
    if (impl_->web_context) g_object_unref(impl_->web_context);
    impl_->web_context = nullptr;
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
  };

  std::vector<context::WindowConfig> initial = options_.initial_windows;
  if (initial.empty())
    for (const auto& wanted : context.windows) initial.push_back(window_config_from_spec(wanted));
  for (auto& config : initial) {
    if (!config.create) continue;
    auto created = create_window_from_config(std::move(config));
    if (!created) {
      finish();
      return fail(created.error());
    }
  }
  // The configured windows are built before the setup hook runs.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  Status ready = host.ready();
  if (!ready) {
    finish();
    return fail(ready.error());
  }
  bool stop_now = false;
  {
    std::lock_guard lock(impl_->mutex);
    stop_now = impl_->exit_code.has_value();
  }
  if (!stop_now) g_main_loop_run(impl_->loop);
  int code = 0;
  {
    std::lock_guard lock(impl_->mutex);
    code = impl_->exit_code.value_or(0);
  }
  finish();
  return code;
}

void GtkBackend::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

bool GtkBackend::on_loop_thread() const {
  return impl_->running.load() && std::this_thread::get_id() == impl_->loop_thread;
}

void GtkBackend::deliver_event(const Event& event, std::optional<std::string_view> window_label) {
  std::optional<std::string> label = window_label ? std::optional<std::string>(*window_label) : std::nullopt;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post([weak, event, label] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<GtkAppWindow>> targets;
    {
      std::lock_guard lock(self->impl_->mutex);
      targets = self->impl_->windows;
    }
    for (auto& w : targets) {
      if (label && w->label() != *label) continue;
      if (w->built() && !w->gone_flag()) w->deliver(event);
    }
  });
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) const { return impl_->find(label); }

std::vector<std::shared_ptr<Window>> GtkBackend::windows() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : impl_->windows)
    if (!w->gone_flag()) out.push_back(w);
  return out;
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(WindowSpec wanted) {
  return create_window_from_config(window_config_from_spec(wanted));
}

Result<std::shared_ptr<Window>> GtkBackend::create_window_from_config(context::WindowConfig config,
                                                                      std::function<void(Status)> on_created) {
  if (!context::is_valid_window_label(config.label))
    return fail(AppError::FrameworkError("`" + config.label + "` is not a valid window label"));
  auto window = std::make_shared<GtkAppWindow>(weak_from_this(), config);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ended) return fail(AppError::FrameworkError("the application is not running"));
    for (const auto& w : impl_->windows)
      if (w->label() == config.label && !w->gone_flag())
        return fail(AppError::FrameworkError("a window with label `" + config.label + "` already exists"));
    impl_->windows.push_back(window);
  }
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  auto build = [weak, window, on_created = std::move(on_created)] {
    auto self = weak.lock();
    if (!self) return;
    Status built = window->build(*self->impl_);
    if (!built) {
      std::lock_guard lock(self->impl_->mutex);
      std::erase(self->impl_->windows, window);
    }
    if (on_created) on_created(built);
  };
  if (on_loop_thread()) {
    build();  // on the loop the native window exists when this returns
  } else {
    post(std::move(build));
  }
  return std::shared_ptr<Window>(window);
}

Status GtkBackend::set_position(std::string_view label, double x, double y) {
  auto w = impl_->find(label);
  if (!w) return fail(AppError::NotFoundError("window not found"));
  return w->move_to(x, y);
}

std::optional<MonitorInfo> GtkBackend::current_monitor(std::string_view label) const {
  auto w = impl_->find(label);
  if (!w) return std::nullopt;
  return w->monitor();
}

std::optional<WindowSnapshot> GtkBackend::snapshot(std::string_view label) const {
  auto w = impl_->find(label);
  if (!w) return std::nullopt;
  return w->snapshot();
}

void GtkBackend::evaluate_script(std::string label, std::string script) {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post([weak, label = std::move(label), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto w = self->impl_->find(label)) w->evaluate(script);
  });
}

void GtkBackend::send_callback(std::string label, std::int64_t callback, std::string payload_json) {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  std::string message = "{\"kind\":\"callback\",\"callback\":" + std::to_string(callback) +
                        ",\"payload\":" + js_safe(std::move(payload_json)) + "}";
  post([weak, label = std::move(label), message = std::move(message)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto w = self->impl_->find(label); w && w->built()) w->send_to_page(message);
  });
}

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(TrayIconSpec wanted) {
  for (const auto& entry : wanted.menu) {
    if (entry.kind != MenuEntry::Kind::item) continue;
    auto same = std::count_if(wanted.menu.begin(), wanted.menu.end(), [&](const MenuEntry& e) {
      return e.kind == MenuEntry::Kind::item && e.id == entry.id;
    });
    if (entry.id.empty() || same > 1)
      return fail(AppError::FrameworkError("menu item ids must be unique and non-empty: `" + entry.id + "`"));
  }
  auto tray = std::make_shared<GtkTray>(weak_from_this(), wanted);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ended) return fail(AppError::FrameworkError("the application is not running"));
    for (const auto& t : impl_->trays)
      if (t->id() == wanted.id) return fail(AppError::FrameworkError("a tray icon with id `" + wanted.id + "` already exists"));
    impl_->trays.push_back(tray);
  }
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  auto build = [weak, tray] {
    if (auto self = weak.lock()) tray->build(*self->impl_);
  };
  if (on_loop_thread()) {
    build();
  } else {
    post(std::move(build));
  }
  return std::shared_ptr<TrayIcon>(tray);
}

std::shared_ptr<TrayIcon> GtkBackend::tray(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& t : impl_->trays)
    if (t->id() == id) return t;
  return nullptr;
}

void GtkBackend::exit(int code) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ended || impl_->exit_code) return;
    impl_->exit_code = code;
  }
  // Queued directly (post refuses work once an exit code is set).
  auto* loop = impl_->loop;
  if (!loop) return;
  g_main_loop_ref(loop);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
}

void GtkBackend::restart() {
  restart_ = true;
  exit(0);
}

}  // namespace vantrel::framework::gtk
