// The modifier source of X11: XInput2 raw key events (XI_RawKeyPress / XI_RawKeyRelease) selected
// on the root window of a connection of its own, so the keys are seen whichever window has the
// focus and whatever grabs other programs hold. The held keys are tracked by key code; each key
// code maps to a modifier through its first keysym, so the left and the right key count the same.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "shortcuts/modifier_source.hpp"
#include "shortcuts/shortcut_ids.hpp"

#if VANTREL_SHORTCUTS_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/gtk/x11_connection.hpp"
#undef Status
#endif

namespace vantrel::shortcuts {

// Names come without the XK_ prefix, as XKeysymToString gives them. Meta counts as Option and
// Hyper as Command; a name not listed, such as "Caps_Lock", gives 0, which on_key takes as a key
// to ignore.
std::uint64_t modifier_flag_of_keysym_name(std::string_view name) {
  if (name == "Shift_L" || name == "Shift_R") return kFlagShift;
  if (name == "Control_L" || name == "Control_R") return kFlagControl;
  if (name == "Alt_L" || name == "Alt_R" || name == "Meta_L" || name == "Meta_R") return kFlagOption;
  if (name == "Super_L" || name == "Super_R" || name == "Hyper_L" || name == "Hyper_R") return kFlagCommand;
  return 0;
}

namespace {

// Puts a reason into the sentence that start returns: failed("no wake-up pipe") gives "Native
// modifier shortcut listener failed to start (no wake-up pipe)."
std::string failed(std::string_view why) {
  return fmt::format("Native modifier shortcut listener failed to start ({}).", why);
}

#if VANTREL_SHORTCUTS_X11

// start selects the events on the caller's thread, then leaves the connection to loop until stop
// joins it. stopping_ is never cleared, so one object serves one start; a restart needs a new
// source.
class XInputModifierSource final : public ModifierSource {
 public:
  ~XInputModifierSource() override { stop(); }

  std::expected<void, std::string> start(Callbacks callbacks) override {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::unexpected(failed("no X11 display: DISPLAY is not set"));
    Display* display = platform::open_x_display_within();
    if (!display) return std::unexpected(failed(fmt::format("cannot open the X11 display \"{}\"", name)));
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;
    // loop uses the opcode found here to tell XInput2 events from those of other extensions.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return std::unexpected(failed("the X server has no XInput2"));
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Brings the selection to the server before start returns; False keeps events that are already
    // queued.
    XSync(display, False);
    if (::pipe2(wake_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(display);
      return std::unexpected(failed("no wake-up pipe"));
    }
    // The members are set only after the last step that can fail: a failed start closes its own
    // connection and leaves stop nothing to do.
    display_ = display;
    opcode_ = opcode;
    callbacks_ = std::move(callbacks);
    load_keymap();
    std::promise<void> running;
    auto ran = running.get_future();
    thread_ = std::thread([this, &running] {
      running.set_value();
      loop();
    });
    ran.wait();
    return {};
  }

  // The flag is set first, then the byte wakes poll, which otherwise waits without limit. The
  // connection and the pipe are closed after the join because loop uses both. Called from a
  // callback, this would make the thread join itself.
  void stop() override {
    if (thread_.joinable()) {
      stopping_ = true;
      char c = 1;
      (void)::write(wake_[1], &c, 1);
      thread_.join();
    }
    if (display_) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    for (int& fd : wake_)
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
  }

 private:
  void load_keymap() {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    // Indexed directly by key code: a range of 8 to 255 gives 256 entries, of which 0 to 7 stay 0.
    flag_of_.assign(static_cast<std::size_t>(max) + 1, 0);
    for (int code = min; code <= max; ++code) {
      KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0);
      if (sym == NoSymbol) continue;
      if (const char* text = XKeysymToString(sym))
        flag_of_[static_cast<std::size_t>(code)] = modifier_flag_of_keysym_name(text);
    }
  }

  // Built anew from the held keys, so releasing one Shift keeps the flag while the other is down.
  // The bounds check covers a table replaced by a new mapping while keys were held.
  std::uint64_t flags() const {
    std::uint64_t out = 0;
    for (int code : held_)
      if (code >= 0 && static_cast<std::size_t>(code) < flag_of_.size())
        out |= flag_of_[static_cast<std::size_t>(code)];
    return out;
  }

  void on_key(int code, bool down) {
    if (code < 0 || static_cast<std::size_t>(code) >= flag_of_.size() ||
        flag_of_[static_cast<std::size_t>(code)] == 0)
      return;
    // False for a press of a key already held, or for a release whose press was not seen, such as
    // a key held since before start.
    bool changed = down ? held_.insert(code).second : held_.erase(code) > 0;
    if (!changed) return;
    std::uint64_t now = flags();
    // With Shift_L down, Shift_R down, Shift_L up, Shift_R up, only the first and last steps
    // change the word, so on_flags runs twice.
    if (now == last_) return;
    last_ = now;
    if (callbacks_.on_flags) callbacks_.on_flags(now);
  }

  void loop() {
    const int fd = ConnectionNumber(display_);
    while (!stopping_) {
      // Xlib may already have read events into its own queue, where poll cannot see them, so the
      // queue is emptied before each wait.
      while (XPending(display_)) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          load_keymap();
          continue;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) continue;
        if (!XGetEventData(display_, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
          auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
          on_key(raw->detail, ev.xcookie.evtype == XI_RawKeyPress);
        }
        XFreeEventData(display_, &ev.xcookie);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        char buf[16];
        // The pipe is non-blocking, so read fails once it is empty and the loop ends.
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      // The server went away: end here rather than let Xlib's I/O error handler end the process.
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    }
    // A requested stop is not reported; a lost connection or a failed poll is.
    if (!stopping_ && callbacks_.on_end) callbacks_.on_end();
  }

  Display* display_ = nullptr;
  int opcode_ = 0;
  std::array<int, 2> wake_{-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  Callbacks callbacks_;
  std::vector<std::uint64_t> flag_of_;  // by key code; the source's thread only after start
  std::set<int> held_;
  std::uint64_t last_ = 0;
};

#else

// Used where X11 is compiled out: start fails with a reason, which the registration passes on as
// its error.
class UnavailableModifierSource final : public ModifierSource {
 public:
  std::expected<void, std::string> start(Callbacks) override {
    return std::unexpected(failed("this build has no X11 support"));
  }
  void stop() override {}
};

#endif

}  // namespace

std::unique_ptr<ModifierSource> make_xinput_modifier_source() {
#if VANTREL_SHORTCUTS_X11
  return std::make_unique<XInputModifierSource>();
#else
  return std::make_unique<UnavailableModifierSource>();
#endif
}

}  // namespace vantrel::shortcuts
