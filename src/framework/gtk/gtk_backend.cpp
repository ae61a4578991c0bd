// The backend's loop: the GTK main loop on the thread that runs it, work posted to it from other
// threads, the run from the first windows to the end, and the public calls that create and find
// windows and tray icons.
#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "framework/gtk/gtk_tray.hpp"
#ifdef VANTREL_BENCH_HOOKS
#include "framework/gtk/loop_probe.hpp"
#endif
#include "framework/gtk/tray_folder.hpp"
#include "framework/gtk/gtk_window.hpp"

namespace vantrel::framework::gtk {

namespace detail {

// One logger for the whole backend.
const log::Logger* logger() { return log::get("app::framework::gtk::gtk_backend"); }

}  // namespace detail

using namespace detail;

// Hands fn to the main loop. The job holds its own share of the gate, so a job that runs late can
// learn that the run is over without touching the backend. Once an exit code is set or the run has
// ended, fn is dropped and the caller is not told.
void GtkBackend::Impl::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex);
    if (ended || exit_code) return;
  }
  struct Job {
    std::shared_ptr<Gate> gate;
    std::function<void()> fn;
  };
  // GLib owns the raw job from here. `drop` is the source's destroy notify, so it frees the job
  // whether `run` was called or the source was removed before that.
  auto* job = new Job{gate, std::move(fn)};
  auto run = [](gpointer data) -> gboolean {
    auto* j = static_cast<Job*>(data);
    // finish() and the destructor close the gate; a job dispatched after that is discarded without
    // calling fn.
    if (j->gate->open.load()) {
      // An exception must not unwind through GLib's C frames, so it is logged here and the loop
      // goes on to its next source.
      try {
        j->fn();
      } catch (const std::exception& e) {
        logger()->error("A task on the event loop failed: {}", e.what());
      }
    }
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer data) { delete static_cast<Job*>(data); };
  // g_main_context_invoke_full calls the function at once when the calling thread owns the
  // context. On the loop thread an idle source is used instead, so fn waits for a later iteration
  // and does not run inside the caller's own call.
  if (self->on_loop_thread()) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, job, drop);
  } else {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, job, drop);
  }
}

void GtkBackend::Impl::quit_loop() {
  if (loop) g_main_loop_quit(loop);
}

// Windows marked gone can still be in the list; skipping them keeps a closed window from hiding a
// newer one with the same label.
std::shared_ptr<GtkBackend::GtkAppWindow> GtkBackend::Impl::find(std::string_view label) const {
  std::lock_guard lock(mutex);
  for (const auto& w : windows)
    if (w->label() == label && !w->gone_flag()) return w;
  return nullptr;
}

// Unlike find(), this does not look at the gone flag, so a window on its way out is still found by
// its view.
std::shared_ptr<GtkBackend::GtkAppWindow> GtkBackend::Impl::find_by_view(WebKitWebView* view) const {
  std::lock_guard lock(mutex);
  for (const auto& w : windows)
    if (w->view() == view) return w;
  return nullptr;
}

GtkBackend::GtkBackend(GtkBackendOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

GtkBackend::~GtkBackend() {
  impl_->gate->open = false;
}

// Prepares GTK and the icon folder, builds the windows, calls host.ready(), then serves until the
// loop quits. Once the main loop object exists, each way out goes through `finish`, which undoes
// that work.
Result<int> GtkBackend::run(const RunContext& context, BackendHost& host) {
  {
    std::lock_guard lock(impl_->mutex);
    // A run refused below for want of a display returns before `running` is set, so it does not
    // count as the one run.
    if (impl_->running || impl_->ended) return fail(AppError::FrameworkError("the GTK backend runs once"));
  }
  if (!gtk_init_check(nullptr, nullptr))
    return fail(AppError::FrameworkError("GTK could not be started: no display (is DISPLAY set?)"));
#ifdef VANTREL_BENCH_HOOKS
  start_loop_probe();
  impl_->shortcut_calls_probe = shortcut_calls_probe_on();
#endif
  {
    // Set before any window is created: on_loop_thread() answers true on this thread from here on,
    // which makes create_window_from_config build in place instead of posting.
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
    impl_->loop_thread = std::this_thread::get_id();
    impl_->host = &host;
    impl_->context = context;
  }
  std::string folder = options_.runtime_folder.empty() ? tray_folder_base() : options_.runtime_folder;
  if (std::size_t gone = remove_dead_tray_folders(folder))
    logger()->info("Removed {} tray icon folders of ended runs", gone);
  // A failure is not fatal. icon_folder then stays empty, which `finish` takes as nothing to
  // remove.
  if (auto made = make_tray_folder(folder))
    impl_->icon_folder = *made;
  else
    logger()->warn("{}", made.error().message());  // the tray then shows the theme's icon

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
                       // A driver that asks for a view gets the existing view of the window
                       // labelled main, not a new one, or null when there is no such window.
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

  // The order matters. The gate closes first, so posted work still in the queue is discarded by
  // the drain below rather than run against windows being destroyed. The web context and the loop
  // are released last, after the windows and trays have left the lists.
  auto finish = [this] {
    impl_->gate->open = false;
    std::vector<std::shared_ptr<GtkAppWindow>> left;
    std::vector<std::shared_ptr<GtkTray>> trays;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->ended = true;
      // The host belongs to the caller of run(), so the pointer must not outlive the run.
      impl_->host = nullptr;
      left = impl_->windows;
      trays = impl_->trays;
    }
    // Teardown works on the copies, without holding the mutex that find() and the other lookups
    // take.
    for (auto& t : trays) t->teardown();
    for (auto& w : left)
      if (w->built() && !w->gone_flag()) w->destroy_native();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    {
      std::lock_guard lock(impl_->mutex);
      impl_->windows.clear();
      impl_->trays.clear();
    }
    // With an error code remove_all reports a failure there instead of throwing; the result is
    // ignored, as the run is ending anyway.
    std::error_code ec2;
    if (!impl_->icon_folder.empty()) std::filesystem::remove_all(impl_->icon_folder, ec2);
    if (impl_->web_context) g_object_unref(impl_->web_context);
    impl_->web_context = nullptr;
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
  };

  // Windows given in the options replace those of the context entirely; the two lists are not
  // merged.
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
  // The start goes on while the loop serves the windows; a start that fails ends the run.
  Status ready = host.ready([this](Status started) {
    // The error is stored before exit(1) so that it is in place when the loop returns. There it
    // wins over the exit code, even over one that an earlier exit() had already set.
    if (started) return;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->start_error = started.error();
    }
    this->exit(1);
  });
  if (!ready) {
    finish();
    return fail(ready.error());
  }
  // An exit may have been asked during the setup. Its quit can then run before the loop does, and
  // g_main_loop_run would mark the loop as running again and forget it. The stored exit code is
  // what still shows the request, so the loop is not entered at all.
  bool stop_now = false;
  {
    std::lock_guard lock(impl_->mutex);
    stop_now = impl_->exit_code.has_value();
  }
  if (!stop_now) g_main_loop_run(impl_->loop);
  int code = 0;
  std::optional<AppError> start_error;
  {
    std::lock_guard lock(impl_->mutex);
    code = impl_->exit_code.value_or(0);
    start_error = impl_->start_error;
  }
  finish();
  if (start_error) return fail(std::move(*start_error));
  return code;
}

void GtkBackend::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

bool GtkBackend::on_loop_thread() const {
  return impl_->running.load() && std::this_thread::get_id() == impl_->loop_thread;
}

// The label is copied into a string because the job outlives the caller's view of it. The weak
// pointer keeps a queued event from holding the backend alive.
void GtkBackend::deliver_event(const Event& event, std::optional<std::string_view> window_label) {
  std::optional<std::string> label = window_label ? std::optional<std::string>(*window_label) : std::nullopt;
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post([weak, event, label] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<GtkAppWindow>> targets;
    {
      // The targets are taken when the job runs, not when the event was emitted, so a window added
      // in between hears it too.
      std::lock_guard lock(self->impl_->mutex);
      targets = self->impl_->windows;
    }
    for (auto& w : targets) {
      if (label && w->label() != *label) continue;
      // A window not built yet is passed over; the event is not kept for it.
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

// Reserves the label first and builds the native window second. The result of the build reaches
// the caller through on_created alone; the returned object exists before a posted build has run.
Result<std::shared_ptr<Window>> GtkBackend::create_window_from_config(context::WindowConfig config,
                                                                      std::function<void(Status)> on_created) {
  if (!context::is_valid_window_label(config.label))
    return fail(AppError::FrameworkError("`" + config.label + "` is not a valid window label"));
  auto window = std::make_shared<GtkAppWindow>(weak_from_this(), config);
  {
    // The duplicate check and the insertion share one lock, so of two threads asking for the same
    // label only one gets it.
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
      // Taking the failed window off the list frees its label for another try. The lock ends with
      // this block, so on_created runs without it and may call back into the backend.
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

// The label is looked up on the loop, so a script for a window that has gone by then is dropped
// silently.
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
  // The payload goes in as raw JSON text, not as a quoted string, so it must be valid JSON.
  // Callback 7 with payload 42 gives {"kind":"callback","callback":7,"payload":42}.
  std::string message = "{\"kind\":\"callback\",\"callback\":" + std::to_string(callback) +
                        ",\"payload\":" + script_safe(std::move(payload_json)) + "}";
  post([weak, label = std::move(label), message = std::move(message)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto w = self->impl_->find(label); w && w->built()) w->send_to_page(message);
  });
}

Result<std::shared_ptr<TrayIcon>> GtkBackend::create_tray(TrayIconSpec wanted) {
  for (const auto& entry : wanted.menu) {
    if (entry.kind != MenuEntry::Kind::item) continue;
    // The count includes the entry itself, so a unique id gives 1. With items open, quit, open,
    // the first entry counts 2 and the tray is refused. Entries of other kinds are skipped and may
    // have empty or repeated ids.
    auto same = std::count_if(wanted.menu.begin(), wanted.menu.end(), [&](const MenuEntry& e) {
      return e.kind == MenuEntry::Kind::item && e.id == entry.id;
    });
    if (entry.id.empty() || same > 1)
      return fail(AppError::FrameworkError("menu item ids must be unique and non-empty: `" + entry.id + "`"));
  }
  auto tray = std::make_shared<GtkTray>(weak_from_this(), wanted);
  {
    // As with windows, the id is checked and taken under one lock, before the native icon is
    // built.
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
    // The first exit code wins: exit(0) followed by exit(1) still returns 0. Setting it also makes
    // post() refuse further work.
    if (impl_->ended || impl_->exit_code) return;
    impl_->exit_code = code;
  }
  // Queued directly (post refuses work once an exit code is set).
  auto* loop = impl_->loop;
  // Without a loop there is nothing to quit; the stored code remains for run() to read.
  if (!loop) return;
  // The queued quit holds its own reference, released by its destroy notify, so the loop stays
  // valid even if `finish` has dropped the backend's reference by then.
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
  // Set before exit(), because run() may return on the loop thread as soon as the quit is queued.
  restart_ = true;
  exit(0);
}

}  // namespace vantrel::framework::gtk
