/*
 * Stands in for a desktop shell with no display: run() executes queued tasks one at a time on the
 * calling thread, while callers on other threads may post work and read records. Page calls, close
 * requests and tray clicks become tasks that reach the BackendHost, and their outcome is written
 * to records. One mutex guards the queue, the records and the run state; loop_wake_ wakes the loop
 * and changed_ wakes threads waiting on a record. Close hooks, command delivery and tray handlers
 * run with the mutex released, since they may call back into the backend and std::mutex is not
 * recursive.
 */
#include "framework/headless/headless_backend.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace vantrel::framework::headless {
namespace {

const log::Logger* logger() { return log::get("app::framework::headless"); }

}  // namespace

// ---- windows ----

class HeadlessBackend::HeadlessWindow final : public Window {
 public:
  // The backend owns this handle through its window state, so the handle refers back weakly; a
  // shared pointer here would form a cycle. Once the backend is gone, operations report the window
  // as nonexistent.
  HeadlessWindow(std::weak_ptr<HeadlessBackend> backend, std::string label)
      : backend_(std::move(backend)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Status show() override {
    return update([](WindowRecord& r) { r.visible = true; });
  }
  Status hide() override {
    // A hidden window gives up focus as well. show() does not give it back; that takes
    // set_focus().
    return update([](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
  }
  Status set_focus() override {
    auto backend = backend_.lock();
    if (!backend) return fail(gone());
    std::lock_guard lock(backend->mutex_);
    WindowRecord* target = nullptr;
    for (auto& w : backend->windows_) {
      if (w.record.closed) continue;
      if (w.record.label == label_) target = &w.record;
      w.record.focused = false;
    }
    if (!target) return fail(gone());
    target->focused = true;
    return {};
  }
  Result<bool> is_visible() const override {
    auto backend = backend_.lock();
    if (!backend) return fail(gone());
    std::lock_guard lock(backend->mutex_);
    for (const auto& w : backend->windows_)
      if (!w.record.closed && w.record.label == label_) return w.record.visible;
    return fail(gone());
  }
  Status close() override { return request(true); }
  Status destroy() override { return request(false); }

 private:
  AppError gone() const { return AppError::FrameworkError("window `" + label_ + "` does not exist"); }

  // Finds the open window by label at each call rather than keeping a pointer, because windows_ is
  // a vector and may move its elements when it grows. The change runs under the backend's mutex,
  // so it must not call backend methods that lock it.
  template <typename F>
  Status update(F&& change) {
    auto backend = backend_.lock();
    if (!backend) return fail(gone());
    std::lock_guard lock(backend->mutex_);
    for (auto& w : backend->windows_) {
      // The closed test matters because closed records stay in the list and their label may be
      // used again by a newer window.
      if (!w.record.closed && w.record.label == label_) {
        change(w.record);
        backend->changed_.notify_all();
        return {};
      }
    }
    return fail(gone());
  }

  // Success means only that the request was handed to post(), not that the window has closed: a
  // close hook may still refuse, and post() drops work once the run is ending.
  Status request(bool ask_hooks) {
    auto backend = backend_.lock();
    if (!backend) return fail(gone());
    // The task sits in the backend's own queue, so a shared pointer captured here would let the
    // backend keep itself alive.
    std::weak_ptr<HeadlessBackend> weak = backend;
    backend->post([weak, label = label_, ask_hooks] {
      if (auto b = weak.lock()) b->close_on_loop(label, ask_hooks);
    });
    return {};
  }

  std::weak_ptr<HeadlessBackend> backend_;
  std::string label_;
};

// ---- tray ----

class HeadlessBackend::HeadlessTray final : public TrayIcon {
 public:
  explicit HeadlessTray(TrayIconSpec wanted)
      : id_(wanted.id), handler_(std::move(wanted.on_menu_event)) {
    record_.id = wanted.id;
    record_.icon = std::move(wanted.icon);
    record_.icon_as_template = wanted.icon_as_template;
    record_.menu = std::move(wanted.menu);
  }

  const std::string& id() const override { return id_; }

  Status set_icon(Image icon) override {
    // This mutex belongs to the tray alone, so item labels and icons can change without holding
    // the backend's mutex.
    std::lock_guard lock(mutex_);
    record_.icon = std::move(icon);
    return {};
  }
  Status set_icon_as_template(bool as_template) override {
    std::lock_guard lock(mutex_);
    record_.icon_as_template = as_template;
    return {};
  }
  Status set_item_label(std::string_view item_id, std::string label) override {
    std::lock_guard lock(mutex_);
    for (auto& entry : record_.menu) {
      // Only entries of kind item are matched, since create_tray() checks ids for uniqueness on
      // those alone.
      if (entry.kind == MenuEntry::Kind::item && entry.id == item_id) {
        entry.label = std::move(label);
        return {};
      }
    }
    return fail(AppError::NotFoundError("menu item `" + std::string(item_id) + "`"));
  }
  std::optional<std::string> item_label(std::string_view item_id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& entry : record_.menu)
      if (entry.kind == MenuEntry::Kind::item && entry.id == item_id) return entry.label;
    return std::nullopt;
  }

  TrayRecord snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  // Read without the lock: the handler is set in the constructor and not changed afterwards.
  const MenuEventHandler& handler() const { return handler_; }

 private:
  std::string id_;
  MenuEventHandler handler_;
  mutable std::mutex mutex_;
  TrayRecord record_;
};

// ---- the loop ----

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

Result<int> HeadlessBackend::run(const RunContext& context, BackendHost& host) {
  {
    std::lock_guard lock(mutex_);
    // A run that failed also sets ended_, so a second run() on the same backend is refused even
    // after a failed start.
    if (running_ || ended_) return fail(AppError::FrameworkError("the headless backend runs once"));
    running_ = true;
    loop_thread_ = std::this_thread::get_id();
    // Borrowed, not owned: the host must outlive the run. finish() sets it back to null, which
    // queued work and page_source() check for.
    host_ = &host;
  }
  // Every return after the run has begun goes through here. Setting ended_ and notifying releases
  // the waits that watch for the end, and tasks left in the queue are discarded without being run.
  auto finish = [this] {
    std::lock_guard lock(mutex_);
    ended_ = true;
    host_ = nullptr;
    queue_.clear();
    changed_.notify_all();
  };
  // The configured windows exist before the host is told to start, so start code can already look
  // them up by label.
  for (const auto& wanted : context.windows) {
    if (auto created = add_window(wanted); !created) {
      finish();
      return fail(created.error());
    }
  }
  // Ready once the start has finished; a start that fails ends the run with its error.
  Status ready = host.ready([this](Status started) {
    // The host may call this before ready() returns or later; it takes the mutex itself, so
    // ready() has to be called unlocked. Only a failure wakes the loop, because success gives it
    // nothing to do.
    std::lock_guard lock(mutex_);
    if (started) {
      ready_ = true;
    } else {
      start_error_ = started.error();
      loop_wake_.notify_all();
    }
    changed_.notify_all();
  });
  if (!ready) {
    finish();
    return fail(ready.error());
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // The predicate is checked before sleeping, so work posted or an exit requested before the
      // loop got here is not missed.
      loop_wake_.wait(lock, [this] { return exit_code_.has_value() || start_error_ || !queue_.empty(); });
      // An exit or a failed start goes ahead of queued work: with three tasks waiting and an exit
      // code set, none of the three runs.
      if (exit_code_ || start_error_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is released by now, so a task may post more work or change windows. A task that
    // throws a std::exception is logged and the loop goes on with the next.
    try {
      task();
    } catch (const std::exception& e) {
      logger()->error("A task on the event loop failed: {}", e.what());
    }
  }
  int code = 0;
  std::optional<AppError> start_error;
  {
    std::lock_guard lock(mutex_);
    code = exit_code_.value_or(0);
    start_error = start_error_;
  }
  finish();
  // A failed start outranks an exit code: if both are set, the caller gets the error.
  if (start_error) return fail(std::move(*start_error));
  return code;
}

void HeadlessBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Work posted before run() is kept and runs once the loop starts; work posted after an exit
  // request, a failed start or the end is dropped silently.
  if (ended_ || exit_code_ || start_error_) return;
  queue_.push_back(std::move(fn));
  loop_wake_.notify_one();  // only the loop waits for work; the record waiters are not woken
}

bool HeadlessBackend::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && !ended_ && std::this_thread::get_id() == loop_thread_;
}

void HeadlessBackend::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  activation_policy_ = policy;
}

std::optional<ActivationPolicy> HeadlessBackend::activation_policy() const {
  std::lock_guard lock(mutex_);
  return activation_policy_;
}

void HeadlessBackend::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit(3) followed by exit(5) ends the run with 3. restart() follows the
  // same rule, so after exit(3) it sets the restart flag and leaves the code at 3.
  if (!exit_code_) exit_code_ = code;
  loop_wake_.notify_all();
  changed_.notify_all();
}

void HeadlessBackend::restart() {
  std::lock_guard lock(mutex_);
  restart_ = true;
  if (!exit_code_) exit_code_ = 0;
  loop_wake_.notify_all();
  changed_.notify_all();
}

// ---- windows and events ----

Result<std::shared_ptr<Window>> HeadlessBackend::add_window(WindowSpec wanted) {
  std::lock_guard lock(mutex_);
  // Only open windows block a label, so one can be reused after its window has closed.
  for (const auto& w : windows_)
    if (!w.record.closed && w.record.label == wanted.label)
      return fail(AppError::FrameworkError("a window labelled `" + wanted.label + "` already exists"));
  WindowState state;
  state.record.label = wanted.label;
  state.record.url = wanted.url;
  state.record.title = wanted.title;
  state.record.visible = wanted.visible;
  // weak_from_this() yields an empty pointer unless a shared_ptr owns the backend, and the handle
  // would then report its window as missing.
  state.handle = std::make_shared<HeadlessWindow>(weak_from_this(), wanted.label);
  // A window created hidden does not take focus even if asked to, and the current holder keeps it.
  if (wanted.visible && wanted.focus) {
    for (auto& w : windows_) w.record.focused = false;
    state.record.focused = true;
  }
  std::shared_ptr<Window> handle = state.handle;
  windows_.push_back(std::move(state));
  changed_.notify_all();
  return handle;
}

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(WindowSpec wanted) { return add_window(std::move(wanted)); }

std::shared_ptr<Window> HeadlessBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (!w.record.closed && w.record.label == label) return w.handle;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> HeadlessBackend::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : windows_)
    if (!w.record.closed) out.push_back(w.handle);
  return out;
}

void HeadlessBackend::close_on_loop(const std::string& label, bool ask_hooks) {
  // window() takes the mutex itself, so it is called before locking here. A window that is already
  // closed is not found and the request ends quietly.
  std::shared_ptr<Window> handle = window(label);
  BackendHost* host = nullptr;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  if (!handle || !host) return;
  // A close request can be refused by the host; destroy() passes false and skips the question.
  if (ask_hooks && !host->close_requested(handle)) return;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_) {
      if (!w.record.closed && w.record.label == label) {
        w.record.closed = true;
        w.record.visible = false;
        w.record.focused = false;
      }
      // Counted after the window is marked closed, so it excludes that window: closing one of
      // three open windows reports 2, and closing the last reports 0.
      if (!w.record.closed) ++remaining;
    }
    changed_.notify_all();
  }
  host->window_destroyed(handle, remaining);
}

void HeadlessBackend::deliver_event(const Event& event, std::optional<std::string_view> window_label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w.record.closed) continue;
    // Without a label the event goes to every open window, each of which stores its own copy.
    if (window_label && w.record.label != *window_label) continue;
    w.record.events.push_back(event);
  }
  changed_.notify_all();
}

// ---- tray ----

Result<std::shared_ptr<TrayIcon>> HeadlessBackend::create_tray(TrayIconSpec wanted) {
  std::lock_guard lock(mutex_);
  for (const auto& t : trays_)
    if (t->id() == wanted.id) return fail(AppError::FrameworkError("a tray icon with id `" + wanted.id + "` already exists"));
  for (const auto& entry : wanted.menu) {
    if (entry.kind != MenuEntry::Kind::item) continue;
    // The count includes the entry itself, so 1 means unique; two items with id "quit" give 2 and
    // the tray is refused. Entries of other kinds, such as those without an id of their own, are
    // not checked.
    std::size_t same = std::count_if(wanted.menu.begin(), wanted.menu.end(), [&](const MenuEntry& e) {
      return e.kind == MenuEntry::Kind::item && e.id == entry.id;
    });
    if (entry.id.empty() || same > 1)
      return fail(AppError::FrameworkError("menu item ids must be unique and non-empty: `" + entry.id + "`"));
  }
  auto tray = std::make_shared<HeadlessTray>(std::move(wanted));
  trays_.push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

std::shared_ptr<TrayIcon> HeadlessBackend::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : trays_)
    if (t->id() == id) return t;
  return nullptr;
}

void HeadlessBackend::click_tray_item(std::string tray_id, std::string item_id) {
  std::weak_ptr<HeadlessBackend> weak = weak_from_this();
  post([weak, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<HeadlessTray> tray;
    BackendHost* host = nullptr;
    {
      // The tray is looked up when the task runs, not when the click was made, so one created in
      // between is still found.
      std::lock_guard lock(self->mutex_);
      for (const auto& t : self->trays_)
        if (t->id() == tray_id) tray = t;
      host = self->host_;
    }
    if (!tray || !host || !tray->handler()) return;
    tray->handler()(host->handle(), item_id);
  });
}

void HeadlessBackend::request_close(std::string label) {
  std::weak_ptr<HeadlessBackend> weak = weak_from_this();
  post([weak, label = std::move(label)] {
    if (auto self = weak.lock()) self->close_on_loop(label, true);
  });
}

// ---- the page side ----

InvokeSource HeadlessBackend::page_source() const {
  std::lock_guard lock(mutex_);
  InvokeSource source;
  source.origin = app_origin();
  source.top_frame = true;
  // The host is called with mutex_ held here, so invoke_key() must not call back into the backend.
  // With no run in progress the key stays empty.
  if (host_) source.invoke_key = host_->invoke_key();
  return source;
}

std::uint64_t HeadlessBackend::invoke(std::string window, std::string command, InvokeBody body, Headers headers,
                                      ReplyCallback on_reply) {
  return queue_invocation(std::nullopt, std::move(window), std::move(command), std::move(body), std::move(headers),
                          std::move(on_reply));
}

std::uint64_t HeadlessBackend::invoke_from(InvokeSource source, std::string window, std::string command,
                                           InvokeBody body, Headers headers, ReplyCallback on_reply) {
  return queue_invocation(std::move(source), std::move(window), std::move(command), std::move(body),
                          std::move(headers), std::move(on_reply));
}

std::uint64_t HeadlessBackend::queue_invocation(std::optional<InvokeSource> source, std::string window,
                                                std::string command, InvokeBody body, Headers headers,
                                                ReplyCallback on_reply) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_call_++;
    // Recorded before posting, so call() finds the id at once, even if post() drops the task.
    calls_[id] = CallRecord{id, window, command, false, false, std::nullopt};
  }
  std::weak_ptr<HeadlessBackend> weak = weak_from_this();
  Reply reply([weak, id, window, command, on_reply = std::move(on_reply)](bool ok, const ReplyValue& value) {
    auto self = weak.lock();
    if (!self) return;
    ReplyRecord record{id, window, command, ok, runtime::json::to_text(value)};
    // Kept twice (the list and the call), the second a move: an answer may be megabytes. The
    // call's record stays where it is (calls are never removed) and is written only here.
    const ReplyRecord* kept = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      self->replies_.push_back(record);
      auto& slot = self->calls_[id].reply;
      slot = std::move(record);
      kept = &*slot;
      self->changed_.notify_all();
    }
    // Called unlocked on whichever thread answered, so the callback may invoke further commands.
    if (on_reply) on_reply(*kept);
  });
  post([weak, id, source = std::move(source), window = std::move(window), command = std::move(command),
        body = std::move(body), headers = std::move(headers), reply]() mutable {
    auto self = weak.lock();
    if (!self) return;
    BackendHost* host = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      host = self->host_;
    }
    if (!host) return;
    Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(body);
    inv.headers = std::move(headers);
    inv.window_label = window;
    inv.webview_label = window;
    // Without a chosen source, the page's values are read at delivery, so a call queued before
    // run() still carries this start's key.
    inv.source = source ? std::move(*source) : self->page_source();
    inv.reply = reply;
    host->deliver_invocation(std::move(inv));
    // Sampled as soon as the handler returns, which tells an immediate answer from one given
    // later.
    bool answered = reply.answered();
    std::lock_guard lock(self->mutex_);
    auto& call = self->calls_[id];
    call.delivered = true;
    call.answered_when_delivered = answered;
    self->changed_.notify_all();
  });
  return id;
}

// ---- records ----

bool HeadlessBackend::wait_until_ready(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return ready_ || ended_; });
  return ready_ && !ended_;
}

bool HeadlessBackend::wait_until_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

std::optional<ReplyRecord> HeadlessBackend::wait_for_reply(std::uint64_t call_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    auto it = calls_.find(call_id);
    // Both conditions are needed: an answer can be recorded while the handler is still running,
    // and a handler can return before its answer comes. An unknown id waits out the whole timeout.
    return it != calls_.end() && it->second.reply.has_value() && it->second.delivered;
  });
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return std::nullopt;
  return it->second.reply;
}

std::optional<CallRecord> HeadlessBackend::call(std::uint64_t call_id) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessBackend::drain(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<bool>(false);
  std::weak_ptr<HeadlessBackend> weak = weak_from_this();
  // The queue is first in, first out, so when this marker runs, all tasks queued earlier have
  // finished. Called on the loop thread, drain() would block the loop that has to run the marker
  // and time out.
  post([weak, done] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      *done = true;
      self->changed_.notify_all();
    }
  });
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return *done || ended_; }) && *done;
}

std::vector<WindowRecord> HeadlessBackend::window_records() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowRecord> out;
  for (const auto& w : windows_) out.push_back(w.record);
  return out;
}

std::optional<WindowRecord> HeadlessBackend::window_record(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::optional<WindowRecord> found;
  for (const auto& w : windows_)  // the latest window of that label
    if (w.record.label == label) found = w.record;
  return found;
}

std::vector<Event> HeadlessBackend::events_for(std::string_view label) const {
  auto record = window_record(label);
  return record ? record->events : std::vector<Event>{};
}

std::vector<ReplyRecord> HeadlessBackend::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

std::optional<TrayRecord> HeadlessBackend::tray_record(std::string_view id) const {
  std::shared_ptr<HeadlessTray> tray;
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_)
      if (t->id() == id) tray = t;
  }
  // The backend's mutex is released before snapshot() takes the tray's own, so the two are not
  // held together.
  if (!tray) return std::nullopt;
  return tray->snapshot();
}

std::optional<int> HeadlessBackend::exit_code() const {
  // Empty until exit() or restart() is called; a failed start leaves it empty.
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessBackend::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

}  // namespace vantrel::framework::headless
