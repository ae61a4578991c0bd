/*
 * Runs an application on a backend, routing page calls and events. A page call has its source
 * checked, gets an app handle and a wrapped reply, waits while the start is going on, then goes to
 * the plugin named in the command or to the one command handler. Events reach the pages through
 * the backend and native listeners through a strand. Handles, host and builder are thin fronts
 * over one shared core, which guards plugins, hooks and backend with one mutex and listeners with
 * another.
 */
#include "framework/app_core.hpp"

#include <cstdio>
#include <stdexcept>

#include <sys/random.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "app_state/program_ending.hpp"
#include "framework/event_plugin.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;

namespace vantrel::framework {
namespace detail {
namespace {

const log::Logger* logger() { return log::get("app::framework::app_core"); }

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kShuttingDown = "The application is shutting down";

// Gives 32 random bytes as 64 hex digits, high half first: 0xA7 becomes "a7". getrandom may
// deliver fewer bytes than asked, so the loop goes on from the filled count; a failure throws, so
// no partly filled key is returned.
std::string random_key() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n <= 0) throw std::runtime_error("no random bytes for the invoke key");
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

// Constant-time comparison, so the key cannot be guessed byte by byte from timings.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A page's text printed on one line: control and non-ASCII bytes escaped, long texts cut.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 120; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a printed \x0a stands for a real newline byte and not for
    // those four characters in the page's text.
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > 120) out += "...";
  return out;
}

}  // namespace

// Work posted here runs in posting order and never two items at a time, whatever threads the
// executor has, so listeners see events in the order they were queued.
class EventQueue {
 public:
  EventQueue() : strand_(asio::make_strand(runtime::executor())) {}
  void post(std::function<void()> fn) { asio::post(strand_, std::move(fn)); }

 private:
  asio::strand<asio::any_io_executor> strand_;
};

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

// The first plugin of a name stays; a null one, or a later one of the same name, is dropped
// without telling the caller.
void AppCore::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return;
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_)
    if (p->name() == plugin->name()) return;
  plugins_.push_back(std::move(plugin));
}

std::shared_ptr<Plugin> AppCore::find_plugin(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_)
    if (p->name() == name) return p;
  return nullptr;
}

std::vector<std::shared_ptr<Plugin>> AppCore::plugins() const {
  std::lock_guard lock(mutex_);
  return plugins_;
}

void AppCore::set_setup_hook(SetupHook hook) {
  std::lock_guard lock(mutex_);
  setup_hook_ = std::move(hook);
}

void AppCore::set_start_task(StartTask task) {
  std::lock_guard lock(mutex_);
  start_task_ = std::move(task);
}

void AppCore::add_window_hook(WindowEventHook hook) {
  std::lock_guard lock(mutex_);
  window_hooks_.push_back(std::move(hook));
}

void AppCore::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  invoke_handler_ = std::move(handler);
}

// Each attach makes a fresh key before the backend is published under the lock. An empty access
// check is accepted here; route_plugin() then refuses plugin calls.
void AppCore::attach(std::shared_ptr<Backend> backend, PluginAccessCheck access_check) {
  invoke_key_ = random_key();
  std::lock_guard lock(mutex_);
  backend_ = std::move(backend);
  access_check_ = std::move(access_check);
}

void AppCore::detach() {
  // Declared before the lock, so it is destroyed after the unlock: a backend whose destructor
  // calls back into the core does not meet the held mutex.
  std::shared_ptr<Backend> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(backend_);
}

std::shared_ptr<Backend> AppCore::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

// Stops at the first failed test and leaves its text in reason for the log line; what the page
// supplied is quoted through printable().
bool AppCore::source_is_trusted(const Invocation& inv, const Backend& backend, std::string& reason) const {
  if (!same_key(inv.source.invoke_key, invoke_key_)) {
    reason = "the invoke key is not this start's";
  } else if (inv.source.origin != backend.app_origin()) {
    reason = "origin `" + printable(inv.source.origin) + "` is not the application's";
  } else if (!inv.source.top_frame) {
    reason = "the caller is not a top-level frame";
  } else if (!backend.window(inv.window_label)) {
    reason = "window `" + printable(inv.window_label) + "` is not one of the application's";
  } else {
    return true;
  }
  return false;
}

void AppCore::deliver_invocation(Invocation&& inv) {
  auto backend = this->backend();
  std::string reason;
  if (!backend) {
    reason = "the application is not running";
  }
  if (!backend || !source_is_trusted(inv, *backend, reason)) {
    std::string line = "IPC call of `" + printable(inv.command) + "` refused: " + reason + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;  // no answer
  }
  inv.app = AppHandle(shared_from_this());
  // Once the run has ended its state is dropped, and a command still at work may miss what it
  // looks up ("... not available yet"): its error is answered as what it is, the end.
  std::weak_ptr<AppCore> weak = weak_from_this();
  // The page's own reply is copied into the wrapper before inv.reply is replaced, and the core is
  // held weakly, so the wrapper does not keep it alive. A success passes even after the end; only
  // errors turn into the shutdown text.
  inv.reply = Reply([weak, page = inv.reply](bool ok, const ReplyValue& value) {
    auto core = weak.lock();
    if (ok)
      page.resolve(value);
    else if (!core || core->ended())
      page.reject_text(kShuttingDown);
    else
      page.reject(value);
  });
  {
    // The flag is tested and the call queued under one lock, so a change of the flag under this
    // mutex cannot fall between the two. dispatch() locks the same mutex itself and is therefore
    // called after this block.
    std::lock_guard lock(mutex_);
    if (starting_) {
      held_invocations_.push_back(std::move(inv));
      return;
    }
  }
  dispatch(std::move(inv));
}

void AppCore::dispatch(Invocation&& inv) {
  if (inv.command.starts_with(kPluginPrefix)) {
    route_plugin(std::move(inv));
    return;
  }
  InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = invoke_handler_;
  }
  // Copied first because the handler takes the invocation by move, while both are still needed
  // after an exception or for an unknown name.
  Reply reply = inv.reply;
  std::string name = inv.command;
  bool known = false;
  try {
    // An unset handler counts as an unknown command. A handler that returns false must not have
    // answered, since the not-found text follows.
    known = handler && handler(std::move(inv));
  } catch (const std::exception& e) {
    logger()->error("Command {} failed with an exception: {}", name, e.what());
    reply.reject_text("Command " + name + " failed: " + e.what());
    return;
  }
  if (!known) reply.reject_text("Command " + name + " not found");
}

void AppCore::route_plugin(Invocation&& inv) {
  // plugin_name and command are views into this copy, not into inv.command, so they stay valid
  // when inv is moved into the plugin.
  std::string full = inv.command;
  std::string_view rest = std::string_view(full).substr(kPluginPrefix.size());
  // "plugin:event|listen" splits into plugin "event" and command "listen"; without a bar the whole
  // rest is the plugin name and the command is empty.
  auto bar = rest.find('|');
  std::string_view plugin_name = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  PluginCall call{full, plugin_name, command, inv.window_label, inv.webview_label, inv.source.origin, true};
  PluginAccessCheck check;
  {
    std::lock_guard lock(mutex_);
    check = access_check_;
  }
  // No access check means no grant, so the call is refused. Asking before the plugin is looked up
  // gives a refused caller the same text whether or not the plugin exists.
  std::optional<PluginGrant> grant = check ? check(call) : std::nullopt;
  Reply reply = inv.reply;
  if (!grant) {
    reply.reject_text("Command " + full + " not allowed by ACL");
    return;
  }
  auto plugin = find_plugin(plugin_name);
  bool known = false;
  try {
    known = plugin && plugin->invoke(command, std::move(inv), *grant);
  } catch (const std::exception& e) {
    logger()->error("Command {} failed with an exception: {}", full, e.what());
    reply.reject_text("Command " + full + " failed: " + e.what());
    return;
  }
  if (!known) reply.reject_text("Command " + full + " not found");
}

void AppCore::run_window_hooks(const std::shared_ptr<Window>& window, WindowEvent& event) {
  // Hooks run from a copy without the lock, so one may call back into the core. They share one
  // event object, so what one sets is seen by the next, and a std::exception from one does not
  // stop the rest.
  std::vector<WindowEventHook> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = window_hooks_;
  }
  for (auto& hook : hooks) {
    try {
      hook(window, event);
    } catch (const std::exception& e) {
      logger()->error("A window-event hook failed: {}", e.what());
    }
  }
}

// The backend is called on the caller's thread; native listeners follow on the strand, so emit()
// does not wait for their handlers.
void AppCore::emit(Event event, std::optional<std::string> window_label) {
  if (auto backend = this->backend()) {
    backend->deliver_event(event, window_label ? std::optional<std::string_view>(*window_label) : std::nullopt);
  }
  if (window_label) return;  // events to one window are for its page only

  // The targets are fixed here: a listener added later misses this event, and one removed before
  // its turn is skipped.
  std::vector<std::weak_ptr<const Listener>> targets;
  EventQueue* queue = nullptr;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_)
      if (l->event == event.name) targets.push_back(l);
    if (targets.empty()) return;
    if (!queue_) queue_ = std::make_unique<EventQueue>();
    queue = queue_.get();
  }
  queue->post([targets = std::move(targets), event = std::move(event)] {
    for (const auto& weak : targets) {
      // The strong pointer holds the listener through its handler, so a handler already running
      // may still be at work after unlisten() has returned.
      auto listener = weak.lock();
      if (!listener) continue;  // unlistened meanwhile
      try {
        listener->handler(event);
      } catch (const std::exception& e) {
        logger()->error("A listener of {} failed: {}", event.name, e.what());
      }
    }
  });
}

ListenerId AppCore::listen(std::string event, EventHandler handler) {
  ListenerId id = next_listener_.fetch_add(1);
  auto listener = std::make_shared<const Listener>(Listener{id, std::move(event), std::move(handler)});
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
  return id;
}

void AppCore::unlisten(ListenerId id) {
  std::shared_ptr<const Listener> dropped;  // destroyed after the lock
  std::lock_guard lock(listeners_mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if ((*it)->id == id) {
      dropped = std::move(*it);
      listeners_.erase(it);
      return;
    }
  }
}

// Called when an exit or restart is asked for and again once the loop has returned, so begin() has
// to bear repeated calls. Without a ProgramEnding in the store nothing happens.
void AppCore::end_begins() noexcept {
  try {
    if (auto ending = store.get<app_state::ProgramEnding>()) ending->begin();
  } catch (const std::exception& e) {
    logger()->error("Telling the program's end failed: {}", e.what());
  }
}

// The end is announced before the backend is told to exit, so code that consults ProgramEnding can
// know of it while the loop still winds down.
void AppCore::end_loop(int code) {
  auto backend = this->backend();
  if (!backend) return;
  end_begins();
  backend->exit(code);
}

void AppCore::restart_loop() {
  auto backend = this->backend();
  if (!backend) return;
  end_begins();
  backend->restart();
}

void AppCore::clear_listeners() {
  // The listeners are swapped out under the lock and destroyed after it, so objects captured by a
  // handler may call unlisten() from their destructors.
  std::vector<std::shared_ptr<const Listener>> dropped;
  std::lock_guard lock(listeners_mutex_);
  dropped.swap(listeners_);
}

}  // namespace detail

// ---- AppHandle ----

StateStore* AppHandle::store() const noexcept { return core_ ? &core_->store : nullptr; }

namespace {

// dump() throws on strings that are not valid UTF-8; here that becomes an error result, and the
// callers then emit nothing.
Result<std::string> payload_text(const nlohmann::json& payload) {
  try {
    return payload.dump();
  } catch (const std::exception& e) {
    return fail(AppError::from_json(e));
  }
}

}  // namespace

Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  auto text = payload_text(payload);
  if (!text) return fail(text.error());
  emit_text(event, std::move(*text));
  return {};
}

Status AppHandle::emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const {
  auto text = payload_text(payload);
  if (!text) return fail(text.error());
  emit_text_to(window_label, event, std::move(*text));
  return {};
}

// The text is passed on as it is, not checked as JSON; a handle without a core drops the event
// silently.
void AppHandle::emit_text(std::string_view event, std::string payload_json) const {
  if (core_) core_->emit(Event{std::string(event), std::move(payload_json), {}}, std::nullopt);
}

void AppHandle::emit_text_to(std::string_view window_label, std::string_view event, std::string payload_json) const {
  if (core_) core_->emit(Event{std::string(event), std::move(payload_json), {}}, std::string(window_label));
}

ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  return core_ ? core_->listen(std::move(event), std::move(handler)) : 0;
}

void AppHandle::unlisten(ListenerId id) const {
  if (core_) core_->unlisten(id);
}

// The local pointer keeps the backend alive for the call even when detach() happens meanwhile; the
// other backend calls below rely on the same.
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  auto backend = core_ ? core_->backend() : nullptr;
  return backend ? backend->window(label) : nullptr;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  auto backend = core_ ? core_->backend() : nullptr;
  return backend ? backend->windows() : std::vector<std::shared_ptr<Window>>{};
}

namespace {
AppError not_running() { return AppError::FrameworkError("the application is not running"); }
}  // namespace

Result<std::shared_ptr<Window>> AppHandle::create_window(WindowSpec wanted) const {
  auto backend = core_ ? core_->backend() : nullptr;
  if (!backend) return fail(not_running());
  return backend->create_window(std::move(wanted));
}

Result<std::shared_ptr<TrayIcon>> AppHandle::create_tray(TrayIconSpec wanted) const {
  auto backend = core_ ? core_->backend() : nullptr;
  if (!backend) return fail(not_running());
  return backend->create_tray(std::move(wanted));
}

std::shared_ptr<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  auto backend = core_ ? core_->backend() : nullptr;
  return backend ? backend->tray(id) : nullptr;
}

void AppHandle::set_activation_policy(ActivationPolicy policy) const {
  if (auto backend = core_ ? core_->backend() : nullptr) backend->set_activation_policy(policy);
}

// Without a backend fn is dropped and never run, so a caller must not count on it.
void AppHandle::run_on_event_loop(std::function<void()> fn) const {
  if (auto backend = core_ ? core_->backend() : nullptr) backend->post(std::move(fn));
}

bool AppHandle::on_event_loop_thread() const {
  auto backend = core_ ? core_->backend() : nullptr;
  return backend && backend->on_loop_thread();
}

void AppHandle::exit(int code) const {
  if (core_) core_->end_loop(code);
}

void AppHandle::restart() const {
  if (core_) core_->restart_loop();
}

// ---- BackendHost ----

const std::string& BackendHost::invoke_key() const { return core_->invoke_key(); }
Status BackendHost::ready(std::function<void(Status started)> started) { return core_->ready(std::move(started)); }
void BackendHost::deliver_invocation(Invocation&& invocation) { core_->deliver_invocation(std::move(invocation)); }

// True lets the window close. A deferred request answers false before any hook has run; otherwise
// the hooks decide through the event.
bool BackendHost::close_requested(const std::shared_ptr<Window>& window) {
  if (core_->defer_close_request(window)) return false;
  WindowEvent event(WindowEventKind::close_requested);
  core_->run_window_hooks(window, event);
  return !event.close_prevented();
}

void BackendHost::window_destroyed(const std::shared_ptr<Window>& window, std::size_t remaining) {
  WindowEvent event(WindowEventKind::destroyed);
  core_->run_window_hooks(window, event);
  if (remaining == 0) core_->end_loop(0);
}

void BackendHost::window_event(const std::shared_ptr<Window>& window, WindowEventKind kind) {
  WindowEvent event(kind);
  core_->run_window_hooks(window, event);
}

// ---- Builder ----

Builder::Builder() : handle_(std::make_shared<detail::AppCore>()) {
  // Registered first, and since add_plugin() keeps the first of a name, a later plugin cannot take
  // its place.
  handle_.core()->add_plugin(std::make_shared<EventPlugin>());
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  handle_.core()->add_plugin(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  handle_.core()->set_setup_hook(std::move(hook));
  return *this;
}

Builder& Builder::start_task(StartTask task) {
  handle_.core()->set_start_task(std::move(task));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  handle_.core()->add_window_hook(std::move(hook));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handle_.core()->set_invoke_handler(std::move(handler));
  return *this;
}

Result<int> Builder::run(RunContext context, std::shared_ptr<Backend> backend) {
  if (!backend) return fail(AppError::FrameworkError("no backend to run the application on"));
  auto core = handle_.core();
  core->attach(backend, context.access_check);
  BackendHost host(core);
  Result<int> result = backend->run(context, host);
  // However the loop ended (told already when the end was asked for), no later start is taken by
  // a program that no longer serves it.
  core->end_begins();
  // Marked before the store is cleared below, so a command that then fails on a missing service is
  // answered with the shutdown text.
  core->mark_ended();
  // A start that hangs must not keep the program from ending.
  const auto bound = core->start_task_end_bound();
  if (!core->wait_for_start_task(bound)) {
    const std::string line = "the start did not end within " + std::to_string(bound.count()) +
                             " ms of the event loop's end; the run ends without it";
    detail::logger()->error("{}", line);
    // An error from the backend itself is kept; only a successful result is replaced.
    if (result) result = fail(AppError::FrameworkError(line));
  }
  // The backend goes first, so code still holding a handle finds none and gets the not-running
  // answers; listeners and stored services are dropped after it.
  core->detach();
  core->clear_listeners();
  core->store.clear();
  return result;
}

// Approves each call with a default grant. It has to be passed on purpose, as an empty check
// refuses plugin calls.
PluginAccessCheck allow_all_plugin_calls() {
  return [](const PluginCall&) { return std::optional<PluginGrant>(PluginGrant{}); };
}

}  // namespace vantrel::framework
