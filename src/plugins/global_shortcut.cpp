/*
 * Grabs system-wide keys on X11 and tells handlers when they go down and up. One service thread
 * owns the grabs and, after the start, does the X work: other threads queue jobs through
 * Impl::call, wake the thread with a byte in a pipe and wait a bounded time for the answer. The
 * thread's loop alternates between X events, which it matches to grabs, and those jobs. The
 * plug-in starts the service on first use and runs its commands one after another off the calling
 * thread, since they may wait.
 */
#include "plugins/global_shortcut.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; this file means the error type by it.
#undef Status

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/gtk/x11_connection.hpp"
#include "runtime/log.hpp"
#include "runtime/rendezvous.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::plugins {
namespace {

const log::Logger* logger() { return log::get("app::plugins::global_shortcut"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// X errors of a grab are reported through this flag (set by the error handler during a sync).
std::atomic<bool> g_grab_failed{false};
// Replaces Xlib's default handler, which ends the process on an error. BadAccess is what the
// server answers when another client already holds the key combination.
int on_x_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) g_grab_failed = true;
  return 0;
}

// The lock modifiers a grab must ignore: Caps Lock and Num Lock.
constexpr unsigned int kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers compared when a key event arrives. The rest of the state is masked away: Control
// with Num Lock arrives as 0x14, and 0x14 & kRelevant is 0x04, plain ControlMask.
constexpr unsigned int kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// How long a caller waits for one call of the service thread (a round trip of the X server).
constexpr std::chrono::seconds kCallBound{5};

}  // namespace

// Splits at "+", takes all parts but the last as modifiers and the last as the key. "Ctrl+Shift+A"
// gives ControlMask | ShiftMask and the keysym of "a". No X connection is needed; whether the
// keyboard has such a key is found out in grab().
Result<ParsedAccelerator> parse_accelerator(std::string_view accelerator) {
  ParsedAccelerator out;
  std::string key;
  std::size_t start = 0;
  std::vector<std::string> parts;
  // The comparison is <= so that a trailing "+" still yields an empty last part: "Ctrl+" splits
  // into "Ctrl" and "", and is then refused for naming no key.
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // "Shift++" names the plus key.
    if (part.empty() && plus != std::string_view::npos && plus + 1 == accelerator.size()) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = lower(parts[i]);
    bool last = i + 1 == parts.size();
    if (!last) {
      if (p == "command" || p == "cmd" || p == "super" || p == "meta") {
        out.modifiers |= Mod4Mask;
      } else if (p == "control" || p == "ctrl" || p == "commandorcontrol" || p == "cmdorctrl") {
        out.modifiers |= ControlMask;
      } else if (p == "shift") {
        out.modifiers |= ShiftMask;
      } else if (p == "alt" || p == "option") {
        out.modifiers |= Mod1Mask;
      } else {
        // An empty part in the middle ends here too: "Ctrl++A" splits into "Ctrl", "" and "A".
        return fail(AppError::ValidationError("unknown modifier `" + parts[i] + "` in shortcut " + std::string(accelerator)));
      }
      continue;
    }
    key = parts[i];
  }
  if (key.empty()) return fail(AppError::ValidationError("the shortcut names no key: " + std::string(accelerator)));
  static const std::map<std::string, unsigned long> named = {
      {"space", XK_space},       {"enter", XK_Return},     {"return", XK_Return},   {"tab", XK_Tab},
      {"escape", XK_Escape},     {"esc", XK_Escape},       {"backspace", XK_BackSpace}, {"delete", XK_Delete},
      {"insert", XK_Insert},     {"home", XK_Home},        {"end", XK_End},         {"pageup", XK_Prior},
      {"pagedown", XK_Next},     {"up", XK_Up},            {"down", XK_Down},       {"left", XK_Left},
      {"right", XK_Right},       {"+", XK_plus},           {"plus", XK_plus},       {"-", XK_minus},
      {",", XK_comma},           {".", XK_period},         {"/", XK_slash},         {";", XK_semicolon},
  };
  std::string k = lower(key);
  if (auto it = named.find(k); it != named.end()) {
    out.keysym = it->second;
  } else if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
    // Uses the lower-case form, so "A" and "a" name the same key; Shift counts only when it is
    // written as a modifier.
    out.keysym = XStringToKeysym(k.c_str());
  } else if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    // F1 to F24; any other number (however long) is no key.
    unsigned int number = 0;
    auto [end, ec] = std::from_chars(k.data() + 1, k.data() + k.size(), number);
    // "f12" gives 12 and so XK_F1 + 11. "f0" and "f25" are out of range, and a number too long for
    // an unsigned int sets `ec`.
    if (ec != std::errc() || end != k.data() + k.size() || number < 1 || number > 24)
      return fail(AppError::ValidationError("unknown key `" + key + "` in shortcut " + std::string(accelerator)));
    out.keysym = XK_F1 + static_cast<unsigned long>(number - 1);
  } else {
    // Looked up as the caller wrote it, since X keysym names are case-sensitive.
    out.keysym = XStringToKeysym(key.c_str());
  }
  if (out.keysym == NoSymbol) return fail(AppError::ValidationError("unknown key `" + key + "` in shortcut " + std::string(accelerator)));
  return out;
}

struct GlobalShortcutService::Impl {
  Display* display = nullptr;
  Window root = 0;
  // Ends the poll in loop(): callers write a byte to wake[1], and the service thread polls and
  // empties wake[0].
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;  // run on the service thread
  // Guarded by `mutex`. Once set, call() takes no more jobs, and the loop ends when the queue is
  // empty.
  bool stopping = false;

  struct Grab {
    std::string accelerator;
    unsigned int modifiers = 0;
    KeyCode keycode = 0;
    ShortcutHandler handler;
    // Whether the last event passed to the handler was a press; it filters out repeats.
    bool down = false;
  };
  std::vector<Grab> grabs;  // service thread only
  // A second list beside `grabs`, so that is_registered can answer on the caller's thread without
  // a round trip through the service.
  std::vector<std::string> names;  // guarded by mutex (for is_registered)

  // Runs fn on the service thread and waits for it, at most kCallBound. An exception of fn
  // becomes the job's answer `on_error(what)`; it never reaches the thread's loop.
  //
  // A caller that gives up at the bound has answered `on_timeout`, and what it was told must
  // stay true: with an `undo`, a job whose caller has given up is dropped before it starts, and
  // one that was running then is undone once it has run (a late grab is let go, so what is
  // grabbed is only ever what a caller was told is). A job without `undo` (a release) runs
  // whenever it gets its turn: its caller has already counted the grab as gone.
  template <typename R>
  R call(std::function<R()> fn, R on_timeout, std::function<R(const std::string&)> on_error,
         std::function<void(R&)> undo = {}) {
    std::function<void(R)> late;
    if (undo)
      late = [undo](R ran) {
        logger()->info("A shortcut service call ran after its caller gave up; it is undone");
        undo(ran);
      };
    runtime::Rendezvous<R> rendezvous(std::move(late));
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock as the push, so no job can enter the queue after the loop has
      // seen it empty and ended.
      if (stopping) return on_timeout;
      jobs.push_back([rendezvous, fn, on_error, with_undo = static_cast<bool>(undo)]() mutable {
        if (with_undo && rendezvous.abandoned()) {
          logger()->info("A shortcut service call whose caller gave up is dropped");
          return;
        }
        rendezvous.run(fn, [&on_error](std::string_view what) {
          logger()->error("A shortcut service job failed: {}", what);
          return on_error(std::string(what));
        });
      });
    }
    // The job is queued before the byte is written, so the woken thread finds it. The pipe does
    // not block: if it is full, the write fails, but the bytes already in it wake the thread just
    // as well.
    char c = 1;
    (void)::write(wake[1], &c, 1);
    auto answered = rendezvous.wait_for(kCallBound);
    // Must not be reached on the service thread, for instance from a shortcut handler: the job
    // could not start while that thread waits here, and the call would run into its bound.
    return answered ? std::move(*answered) : on_timeout;
  }

  // Lets go of a grab made by this connection (service thread); false when there is none.
  bool release(const std::string& accelerator) {
    auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.accelerator == accelerator; });
    if (it == grabs.end()) return false;
    // Ungrabbed first, because the erase destroys the entry that ungrab reads from.
    ungrab(*it);
    grabs.erase(it);
    return true;
  }

  // Runs on the service thread. A grab is recorded in `grabs` and `names` only after the server
  // has accepted it, so a failure leaves both lists as they were.
  Status grab(const std::string& accelerator, ShortcutHandler handler) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return fail(parsed.error());
    // Compares the spelling, not the parsed key, as release() and is_registered do too.
    for (const auto& g : grabs)
      if (g.accelerator == accelerator) return fail(AppError::ValidationError("shortcut already registered: " + accelerator));
    KeyCode code = XKeysymToKeycode(display, parsed->keysym);
    if (code == 0) return fail(AppError::ValidationError("the keyboard has no key for shortcut " + accelerator));
    g_grab_failed = false;
    auto previous = XSetErrorHandler(on_x_error);
    // X matches the modifiers of a grab exactly, so Ctrl+A would not fire with Num Lock on unless
    // that state were grabbed as well; hence one grab for each lock combination.
    for (unsigned int lock : kLockMasks) XGrabKey(display, code, parsed->modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    // Grab errors arrive asynchronously. The sync waits until the server has handled the requests,
    // so it must come before the old handler is put back and the flag is read.
    XSync(display, False);
    XSetErrorHandler(previous);
    if (g_grab_failed) {
      // Some of the four grabs may have succeeded, so all are let go; ungrabbing one that is not
      // held does nothing.
      for (unsigned int lock : kLockMasks) XUngrabKey(display, code, parsed->modifiers | lock, root);
      XSync(display, False);
      return fail(AppError::ValidationError("shortcut " + accelerator + " is held by another program"));
    }
    grabs.push_back(Grab{accelerator, parsed->modifiers, code, std::move(handler), false});
    std::lock_guard lock(mutex);
    names.push_back(accelerator);
    return {};
  }

  // Leaves `grabs` alone, which lets unregister_all call it while iterating over that list.
  void ungrab(const Grab& g) {
    for (unsigned int lock : kLockMasks) XUngrabKey(display, g.keycode, g.modifiers | lock, root);
    XSync(display, False);
    std::lock_guard lock(mutex);
    std::erase(names, g.accelerator);
  }

  void loop() {
    for (;;) {
      // Queued events are handled before the poll below, because Xlib may already have read them
      // from the socket, and poll would then not report them.
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        unsigned int state = event.xkey.state & kRelevant;
        for (auto& g : grabs) {
          if (g.keycode != event.xkey.keycode || g.modifiers != state) continue;
          bool press = event.type == KeyPress;
          // With detectable auto-repeat a held key sends presses without releases between them;
          // those find `down` already true and are dropped. A release without a reported press is
          // dropped in the same way.
          if (press == g.down) break;  // auto-repeat of a held key
          g.down = press;
          ShortcutEvent e{g.accelerator, press ? ShortcutState::pressed : ShortcutState::released};
          try {
            if (g.handler) g.handler(e);
          } catch (const std::exception& ex) {
            logger()->error("A shortcut handler failed: {}", ex.what());
          }
          break;
        }
        // A release may come with other modifiers already up: match it by key alone.
        if (event.type == KeyRelease) {
          for (auto& g : grabs) {
            if (g.keycode == event.xkey.keycode && g.down && g.modifiers != state) {
              g.down = false;
              try {
                if (g.handler) g.handler(ShortcutEvent{g.accelerator, ShortcutState::released});
              } catch (const std::exception& ex) {
                logger()->error("A shortcut handler failed: {}", ex.what());
              }
            }
          }
        }
      }
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        // The jobs are taken out under the lock but run without it: grab() and ungrab() lock the
        // same mutex, which is not recursive. Jobs queued meanwhile wait for the next round.
        todo.swap(jobs);
        if (stopping && todo.empty()) return;
      }
      for (auto& job : todo) job();  // each answers its own failure (see call)
      // A job's XSync may have moved key events into Xlib's queue, so the loop goes back to
      // XPending before it sleeps.
      if (!todo.empty()) continue;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)::read(wake[0], buf, sizeof buf);
      }
    }
  }
};

namespace {
Status job_error(const std::string& what) {
  return fail(AppError::FrameworkError("the shortcut service failed: " + what));
}
}  // namespace

GlobalShortcutService::GlobalShortcutService() : impl_(std::make_unique<Impl>()) {}

Result<std::shared_ptr<GlobalShortcutService>> GlobalShortcutService::start() {
  Display* display = platform::open_x_display_within();
  if (!display) return fail(AppError::FrameworkError("global shortcuts need an X display"));
  auto self = std::shared_ptr<GlobalShortcutService>(new GlobalShortcutService());
  Impl& impl = *self->impl_;
  impl.display = display;
  impl.root = DefaultRootWindow(display);
  Bool supported = False;
  // Without this a held key sends pairs of release and press, which the `down` flag cannot tell
  // from real ones.
  XkbSetDetectableAutoRepeat(display, True, &supported);
  if (!supported) logger()->warn("The X server has no detectable auto-repeat; held shortcuts repeat");
  if (::pipe2(impl.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return fail(AppError::IoError("no pipe for the shortcut service"));
  }
  // Started last, because the loop uses the display, the root window and the pipe from its first
  // round. The Impl is on the heap, so the reference stays valid when the shared pointer is handed
  // on.
  impl.thread = std::thread([&impl] { impl.loop(); });
  return self;
}

GlobalShortcutService::~GlobalShortcutService() {
  // Comes before `stopping` is set, since call() refuses jobs after that. The display and the pipe
  // are closed only after the join, as the loop uses both until it ends.
  unregister_all();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  char c = 1;
  (void)::write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->display) XCloseDisplay(impl_->display);
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

Status GlobalShortcutService::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  Impl* impl = impl_.get();
  return impl->call<Status>([impl, accelerator, handler]() { return impl->grab(accelerator, handler); },
                            fail(AppError::FrameworkError("the shortcut service did not answer")), job_error,
                            [impl, accelerator](Status& grabbed) {
                              // Only a grab that succeeded is undone. One refused as already
                              // registered must not release the earlier registration of the same
                              // name.
                              if (grabbed) impl->release(accelerator);
                            });
}

Status GlobalShortcutService::unregister_shortcut(const std::string& accelerator) {
  Impl* impl = impl_.get();
  return impl->call<Status>(
      [impl, accelerator]() -> Status {
        if (!impl->release(accelerator)) return fail(AppError::NotFoundError("shortcut not registered: " + accelerator));
        return {};
      },
      fail(AppError::FrameworkError("the shortcut service did not answer")), job_error);
}

void GlobalShortcutService::unregister_all() {
  Impl* impl = impl_.get();
  // Given no `undo`, so the release still runs in its turn when the caller has stopped waiting.
  impl->call<bool>(
      [impl]() {
        for (const auto& g : impl->grabs) impl->ungrab(g);
        impl->grabs.clear();
        return true;
      },
      false, [](const std::string&) { return false; });
}

bool GlobalShortcutService::is_registered(const std::string& accelerator) const {
  std::lock_guard lock(impl_->mutex);
  return std::find(impl_->names.begin(), impl_->names.end(), accelerator) != impl_->names.end();
}

// Held through a shared pointer by the plug-in and by its queued work, so commands still waiting
// can finish after the plug-in is gone.
struct GlobalShortcutPlugin::State {
  std::mutex service_mutex;  // held while the service starts
  std::shared_ptr<GlobalShortcutService> service;
  // Makes a failed start final: later calls get null at once and do not wait for the display
  // again.
  bool tried = false;
  std::mutex mutex;  // the queue's; never held while anything waits
  std::deque<std::function<void()>> calls;  // the commands not yet run, in arrival order
  bool draining = false;

  std::shared_ptr<GlobalShortcutService> started_service() {
    // Held during the whole start, so callers that arrive meanwhile wait and get the same service.
    std::lock_guard lock(service_mutex);
    if (!service && !tried) {
      tried = true;
      auto started = GlobalShortcutService::start();
      if (started) {
        service = *started;
      } else {
        logger()->warn("Global shortcuts are not available: {}", started.error().message());
      }
    }
    return service;
  }

  // Queues a command; the first one queued while none runs starts the drain on the blocking pool.
  static void post(const std::shared_ptr<State>& self, std::function<void()> call) {
    {
      std::lock_guard lock(self->mutex);
      self->calls.push_back(std::move(call));
      // A running drain will pick the call up. Starting a second one could run commands side by
      // side and out of order.
      if (self->draining) return;
      self->draining = true;
    }
    runtime::spawn([self] { return drain(self); }, "global-shortcut commands");
  }

  static runtime::Task<void> drain(std::shared_ptr<State> self) {
    auto run_all = [self] {
      for (;;) {
        std::function<void()> next;
        {
          std::lock_guard lock(self->mutex);
          if (self->calls.empty()) {
            // Cleared under the lock that saw the queue empty: a call posted before this is found
            // by the loop, and one posted after it sees false and starts a new drain.
            self->draining = false;
            return;
          }
          next = std::move(self->calls.front());
          self->calls.pop_front();
        }
        next();  // answers its own failure
      }
    };
    co_await runtime::blocking(std::move(run_all));
  }
};

GlobalShortcutPlugin::GlobalShortcutPlugin() : state_(std::make_shared<State>()) {}

std::shared_ptr<GlobalShortcutService> GlobalShortcutPlugin::service() { return state_->started_service(); }

bool GlobalShortcutPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  using nlohmann::json;
  if (command != "is_registered" && command != "unregister" && command != "unregister_all") return false;
  json args = inv.body.is_raw() || !inv.body.json().is_object() ? json::object() : inv.body.json();
  // Captures its own copies, since `command` is only a view and the work runs after this method
  // has returned.
  State::post(state_, [state = state_, command = std::string(command), args = std::move(args), reply = inv.reply] {
    try {
      auto svc = state->started_service();
      if (command == "is_registered") {
        std::string s = args.value("shortcut", "");
        // Without a service the answer is false, and the unregister commands below still resolve
        // with null.
        reply.resolve(svc && svc->is_registered(s));
      } else if (command == "unregister_all") {
        if (svc) svc->unregister_all();
        reply.resolve(nullptr);
      } else {
        if (svc && args.contains("shortcuts") && args["shortcuts"].is_array())
          for (const auto& s : args["shortcuts"])
            if (s.is_string()) (void)svc->unregister_shortcut(s.get<std::string>());
        reply.resolve(nullptr);
      }
    } catch (const std::exception& e) {
      logger()->error("Command plugin:global-shortcut|{} failed with an exception: {}", command, e.what());
      reply.reject_text("Command plugin:global-shortcut|" + command + " failed: " + e.what());
    }
  });
  return true;
}

}  // namespace vantrel::plugins
