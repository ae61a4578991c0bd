#pragma once
// One window of the GTK backend: a GTK toplevel holding one web view. The native parts live on
// the loop thread; the public calls queue their work there. Building, the window's signals,
// navigation and permission decisions are in gtk_windows.cpp; the page bridge (the scripts, the
// page's messages, events and replies to the page) in gtk_bridge.cpp.

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/gtk_internal.hpp"
#include "framework/page_message.hpp"

namespace vantrel::framework::gtk {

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
  // A message the page posted through the bridge: the relay's envelope as JSON text. A large one
  // is read off the loop; every message is handled in the order the page posted it.
  void receive_message(std::string envelope_text);
  // `page` is the page that posted it (`page_`'s value when it arrived): its answer, and the
  // listener it registers, go only to that page.
  void handle_message(std::expected<PageMessage, std::string> read, std::uint64_t page);
  // Handles the waiting messages up to the first that is still being read.
  void drain_inbox();
  // A raw request of this window's page, ready to run: it takes its place behind the page's
  // messages still waiting, so that it reaches the commands in the order the page sent them.
  void deliver_in_order(Invocation invocation);
  void deliver(const Event& event);
  bool built() const { return window_ != nullptr; }
  WebKitWebView* view() const { return view_; }
  bool gone_flag() const { return gone_; }
  // Counts the pages the view has shown: one more each time a load commits or the web process ends.
  std::uint64_t page() const { return page_; }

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
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

  // The bridge: the content manager with the bridge script, the relay in its isolated world and
  // the message handler there; removed again when the window is destroyed.
  Status install_bridge(const std::string& key);
  void remove_bridge();
  std::string bridge_script(const std::string& key) const;
  void open_outside(const std::string& url);

  std::weak_ptr<GtkBackend> backend_;
  context::WindowConfig config_;
  std::atomic<bool> gone_{false};
  WindowSnapshot snapshot_;  // guarded by the backend's mutex
  bool page_loaded_ = false;  // the loop's own view: the page's last load has finished
  // When the page was last loaded again after its web process ended, and how many times in a row
  // that followed the previous one within a minute.
  std::chrono::steady_clock::time_point last_revival_{};
  int revivals_in_a_row_ = 0;
  std::optional<MonitorInfo> monitor_;

  // loop thread only
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong message_handler_ = 0;
  std::vector<detail::PageListener> listeners_;
  std::uint64_t page_ = 0;
  // The page's messages not yet handled: a large one waits here while it is read off the loop, the
  // ones behind it wait for it.
  struct Inbox {
    std::string envelope;                                         // read on the loop when its turn comes
    std::shared_ptr<std::expected<PageMessage, std::string>> read;  // read off the loop; set when done
    std::shared_ptr<std::atomic<bool>> ready;
    std::optional<Invocation> request;  // a raw request, delivered as it is
    std::uint64_t page = 0;             // the page that posted it
  };
  std::deque<Inbox> inbox_;
  std::vector<std::shared_ptr<GtkAppWindow>>* registry_ = nullptr;
};

}  // namespace vantrel::framework::gtk
