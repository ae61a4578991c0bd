// The windows of the GTK backend: building the toplevel and its web view from a window
// definition, what the loop last saw of it, closing and destruction, navigation (links that
// leave the application open in the browser) and the web view's permission requests.
#include <algorithm>

#include "framework/gtk/gtk_window.hpp"
#ifdef VANTREL_BENCH_HOOKS
#include "framework/gtk/loop_probe.hpp"
#endif
#include "framework/gtk/media_permission.hpp"

namespace vantrel::framework::gtk {

namespace detail {

// The slash is part of the test so that an address which merely begins with the same text, such as
// the origin followed by ".other", does not count as the application's own. The bare origin
// without a path is matched separately.
bool starts_with_origin(std::string_view uri) {
  return uri == kAppOrigin || uri.starts_with(std::string(kAppOrigin) + "/");
}

// Gives the address the web view loads. External and custom-protocol addresses pass through
// unchanged; an app path is joined to the origin with exactly one slash, so "index.html",
// "/index.html" and "//index.html" end up the same, and an empty path gives the origin and a
// slash.
std::string page_url(const context::WebviewUrl& url) {
  if (url.kind != context::WebviewUrl::Kind::app) return url.value;
  std::string path = url.value;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

}  // namespace detail

using namespace detail;

context::WindowConfig window_config_from_spec(const WindowSpec& wanted) {
  context::WindowConfig c;
  c.label = wanted.label;
  // The http and https test has to come first, because those addresses also contain "://" and
  // would otherwise be taken for a custom protocol. Text without "://", such as "settings.html",
  // is a path inside the application.
  if (wanted.url.starts_with("http://") || wanted.url.starts_with("https://")) {
    c.url = {context::WebviewUrl::Kind::external, wanted.url};
  } else if (wanted.url.find("://") != std::string::npos) {
    c.url = {context::WebviewUrl::Kind::custom_protocol, wanted.url};
  } else {
    c.url = {context::WebviewUrl::Kind::app, wanted.url};
  }
  // An empty title leaves the title WindowConfig starts with.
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

// Builds in a fixed order: bridge, settings, view with its handlers, toplevel with its hints and
// handlers, then the first load. The bridge is the one step whose failure is returned, and it runs
// before any view or window exists, so nothing has to be taken down.
Status GtkBackend::GtkAppWindow::build(Impl& impl) {
  registry_ = &impl.windows;
  const std::string key = impl.invoke_key();
  if (Status bridge = install_bridge(key); !bridge) return bridge;

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  if (impl.self->options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, config_.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, config_.devtools.value_or(false) ? TRUE : FALSE);
  // Scripts cannot open windows on their own; those that follow a user's action still arrive at
  // on_create, which makes none.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!impl.self->options_.hardware_acceleration)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());

  // The context, the content manager and the automation flag can only be given while the view is
  // constructed, hence g_object_new with properties instead of setters afterwards.
  bool automation = webkit_web_context_is_automation_allowed(impl.web_context);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the settings, so the one from webkit_settings_new is given
  // back here.
  g_object_unref(settings);

  // The handlers get a bare pointer to this object, which keeps nothing alive; on_destroyed
  // disconnects them before the object can go away. They are connected before the load at the end,
  // so its first events are seen.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  // Sizes are configured as fractional numbers and GTK takes whole pixels; the cast cuts the
  // fraction, so 800.6 becomes 800.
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
  // A limit given for one direction only still needs a value for the other: 0 for a minimum,
  // G_MAXSHORT (32767) for a maximum. With just max_width = 900 the window may grow to 900 by
  // 32767. The hint bits tell GTK which pair of fields to read, so a pair that was not configured
  // is ignored.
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
  // Transparency needs three things together: a visual with an alpha channel, a toplevel whose
  // background GTK does not paint, and a web view that clears to alpha 0. The visual has to be set
  // before the window is realized further down; a screen without such a visual returns null and
  // the default one stays.
  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (config_.background_color) {
    const auto& c = *config_.background_color;
    // GdkRGBA takes channels from 0 to 1, so 255 becomes 1.0 and 128 about 0.502. A transparent
    // window never gets here; its clear background wins over a configured colour.
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  // Centering wins over a configured position, and a position counts only when both coordinates
  // are given; otherwise the window manager places the window.
  if (config_.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (config_.x && config_.y) {
    gtk_window_move(w, static_cast<int>(*config_.x), static_cast<int>(*config_.y));
  }
  // The container takes over the new view's floating reference, so the view belongs to the window
  // and is destroyed with it.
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
  // Realizing creates the underlying GdkWindow even for a window that starts hidden, so
  // update_snapshot can ask which monitor it is on. The view was shown on its own just before for
  // the same case: showing the toplevel later is then enough to make the page appear.
  gtk_widget_realize(window_);
  if (config_.visible) gtk_widget_show_all(window_);

  webkit_web_view_load_uri(view_, page_url(config_.url).c_str());
  update_snapshot();
  return {};
}

// Reads everything from GTK into local values first and takes the mutex only to store them, so no
// GTK call runs while another thread waits for the lock. It has to be called again after each
// change that the stored snapshot should show.
void GtkBackend::GtkAppWindow::update_snapshot() {
  auto backend = backend_.lock();
  // After destruction window_ is null, so a late call cannot overwrite the exists = false that
  // on_destroyed stored.
  if (!backend || !window_) return;
  WindowSnapshot s;
  s.label = config_.label;
  s.exists = true;
  s.loaded = page_loaded_;
  GtkWindow* w = GTK_WINDOW(window_);
  s.visible = gtk_widget_get_visible(window_);
  s.focused = gtk_window_is_active(w);
  s.decorated = gtk_window_get_decorated(w);
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
  // GTK 3 has no getter for keep-above, so the configured value stands in for it.
  s.keep_above = config_.always_on_top;
  s.accept_focus = gtk_window_get_accept_focus(w);
  s.focus_on_map = gtk_window_get_focus_on_map(w);
  GdkVisual* visual = gtk_widget_get_visual(window_);
  // The first test keeps a missing visual from comparing equal to a screen that has no RGBA
  // visual, where both pointers would be null.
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
  // Tries the monitor the window is on, then the primary one, then the first in the list. Some
  // displays name no primary monitor, which is why the last step exists; with no monitor at all
  // monitor_ is stored empty.
  if (GdkWindow* gw = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    MonitorInfo info;
    // GDK reports monitor areas in scaled units, and the factor turns them into device pixels:
    // 1920 by 1080 at scale 2 is stored as 3840 by 2160. The window's own position and size above
    // are stored as GTK gives them, without the factor.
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

// The common way to close, used by the window manager's close button and by the page's own close
// request. The host is asked first and can refuse; without a host the window closes at once.
void GtkBackend::GtkAppWindow::request_close() {
  auto backend = backend_.lock();
  if (!backend || !window_) return;
  BackendHost* host = backend->impl_->host;
  if (host && !host->close_requested(shared_from_this())) return;
  // Tested a second time because the host's hook may itself have destroyed the window. Destroying
  // emits "destroy", which runs on_destroyed before this call returns.
  if (window_) gtk_widget_destroy(window_);
}

void GtkBackend::GtkAppWindow::on_destroyed() {
  // GTK may emit "destroy" more than once for a widget; the exchange lets the first call through
  // and turns later ones into nothing, so the host hears of the end once.
  if (gone_.exchange(true)) return;
  auto self = shared_from_this();  // alive until the hooks have run
  remove_bridge();
  // Disconnects all handlers that carry this object, since the view can outlive the window for as
  // long as something else holds a reference to it.
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  view_ = nullptr;
  window_ = nullptr;
  listeners_.clear();
  auto backend = backend_.lock();
  if (!backend) return;
  std::size_t remaining = 0;
  BackendHost* host = nullptr;
  {
    // The snapshot, the window list and the count change under one lock, so a reader never finds a
    // destroyed window still listed as existing. The count leaves this window out: closing one of
    // two gives 1, closing the last gives 0.
    std::lock_guard lock(backend->impl_->mutex);
    snapshot_.exists = false;
    snapshot_.visible = false;
    auto& list = backend->impl_->windows;
    list.erase(std::remove(list.begin(), list.end(), self), list.end());
    remaining = list.size();
    host = backend->impl_->host;
  }
  // Called after the lock is released, so the host can use functions that take the same mutex
  // without blocking itself.
  if (host) host->window_destroyed(self, remaining);
}

gboolean GtkBackend::GtkAppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->request_close();
  return TRUE;  // destroyed by request_close when the hooks allow it
}

void GtkBackend::GtkAppWindow::on_destroy(GtkWidget*, gpointer data) { static_cast<GtkAppWindow*>(data)->on_destroyed(); }

// Finds out what changed by comparing the stored snapshot from before the event with a fresh one.
// Dragging the top left corner changes both position and size and sends moved, then resized; a
// configure event that changes neither sends nothing.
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
  // FALSE passes the event on, so GTK still does its own layout work for it.
  return FALSE;
}

gboolean GtkBackend::GtkAppWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  // The snapshot is renewed before the host is told, so a handler that reads it finds the new
  // focus state.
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

// ---- navigation ----

void GtkBackend::GtkAppWindow::open_outside(const std::string& url) {
  auto backend = backend_.lock();
  if (!backend) return;
  // Only web, mail and telephone addresses are handed to the desktop. Any other scheme, such as
  // file:, is dropped silently, and so is the empty string that on_decide_policy passes when a
  // request has no address.
  if (!(url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
        url.starts_with("tel:")))
    return;
  if (backend->options_.open_external) backend->options_.open_external(url);
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit, whose default lets
// the load go on. Responses are left to that default, and only navigations and requests for new
// windows are looked at.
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
    // Ignored whatever the address was, so the view does not go on to open it as well.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Addresses that stay in the view: the application's pages, its assets, and the about:, blob:
  // and data: documents that pages create for themselves. This comes before the link test so that
  // clicking an internal link does not start the browser.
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
  // Copied because the string belongs to the view, and stopping or starting a load below can
  // replace it.
  std::string uri = raw ? raw : "";
  if (event == WEBKIT_LOAD_STARTED) self->page_loaded_ = false;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    bool app_window = self->config_.url.kind == context::WebviewUrl::Kind::app;
    if (app_window && !uri.empty() && !starts_with_origin(uri) && !uri.starts_with("about:")) {
      webkit_web_view_stop_loading(view);
      self->open_outside(uri);
      webkit_web_view_load_uri(view, page_url(self->config_.url).c_str());
    }
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->listeners_.clear();  // the page that registered them is gone
    // Goes up with every page that is replaced, here and when the web process ends, so one page
    // can be told from the next.
    ++self->page_;
    self->update_snapshot();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    logger()->info("Window {} loaded {}", self->config_.label, uri);
    // Set before the snapshot is taken, which copies it into the loaded field.
    self->page_loaded_ = true;
    self->update_snapshot();
#ifdef VANTREL_BENCH_HOOKS
    auto backend = self->backend_.lock();
    if (backend && backend->impl_->shortcut_calls_probe && self->config_.label == "main") {
      backend->impl_->shortcut_calls_probe = false;  // once
      self->evaluate(kShortcutCallsScript);
    }
#endif
  }
}

// ---- permission requests: microphone and screen capture for the application's own pages ----

gboolean GtkBackend::GtkAppWindow::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* raw = webkit_web_view_get_uri(view);
  // The address the view shows decides, and a view without an address counts as foreign.
  bool own = raw && starts_with_origin(raw);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Sharing the screen with sound arrives as audio, video and display all true and is granted on
    // an own page. A camera with a microphone has video without display, so the microphone is
    // refused along with it.
    const MediaRequest wanted{own, webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                              webkit_user_media_permission_is_for_video_device(media) != FALSE,
                              webkit_user_media_permission_is_for_display_device(media) != FALSE};
    if (grant_media_request(wanted)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  // Asks whether the page may list the capture devices, not whether it may use one, so the origin
  // alone decides.
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    if (own) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  // Every other kind of request, such as location or notifications, is refused, for own pages too.
  // TRUE tells WebKit that the request has been answered.
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---- new windows the page asks for open outside ----

GtkWidget* GtkBackend::GtkAppWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = webkit_uri_request_get_uri(request)) self->open_outside(uri);
  // Null tells WebKit that no view was made, so the page gets no window it could script.
  return nullptr;
}

void GtkBackend::GtkAppWindow::on_view_close(WebKitWebView*, gpointer data) {
  static_cast<GtkAppWindow*>(data)->request_close();
}

// ---- the web process that draws a window ends ----

// A web process that crashes, or that WebKit ends for its memory, leaves the window empty; the page
// is loaded again (it reads what it shows from the native side, so nothing of the user's is in the
// process that ended). A page that keeps ending its process at once is not loaded again a fourth
// time within a minute, so a page that crashes at its load does not spin.
void GtkBackend::GtkAppWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                         gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  self->page_loaded_ = false;
  self->listeners_.clear();  // the page that registered them is gone
  ++self->page_;
  // An end asked for through WebKit's API is deliberate, so the page is not loaded again and the
  // end is not counted.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    logger()->info("Window {}: its web process {}", self->config_.label, why);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Each end within a minute of the last reload adds one; after a longer pause the count starts
  // again at 1. Ends at 0, 10 and 20 seconds count 1, 2 and 3 and reload the page, and one at 30
  // seconds counts 4 and does not. The test for more than 0 keeps last_revival_ from being read
  // before it was first set.
  self->revivals_in_a_row_ =
      self->revivals_in_a_row_ > 0 && now - self->last_revival_ < std::chrono::minutes(1) ? self->revivals_in_a_row_ + 1 : 1;
  if (self->revivals_in_a_row_ > 3) {
    logger()->error("Window {}: its web process {} again; the page is not loaded again", self->config_.label, why);
    return;
  }
  self->last_revival_ = now;
  logger()->warn("Window {}: its web process {}; the page is loaded again", self->config_.label, why);
  // Loads the configured page, not the address the view had reached when its process ended.
  webkit_web_view_load_uri(view, page_url(self->config_.url).c_str());
}

}  // namespace vantrel::framework::gtk
