#include "platform/gtk/gtk_clipboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// How long a clipboard call waits for the main thread to take the text.
constexpr auto kMainThreadWait = 5s;

class GtkDesktopClipboard final : public Clipboard {
 public:
  explicit GtkDesktopClipboard(MainThreadPoster post) : post_(std::move(post)) {}

  runtime::Task<ClipboardResult> set_text(std::string text) override {
    auto post = post_;
    auto work = [post, text = std::move(text)]() -> ClipboardResult {
      auto done = std::make_shared<std::promise<bool>>();
      auto answer = done->get_future();
      auto shared_text = std::make_shared<std::string>(text);
      post([done, shared_text] {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!board) {
          done->set_value(false);
          return;
        }
        gtk_clipboard_set_text(board, shared_text->data(), static_cast<gint>(shared_text->size()));
        // Lets a clipboard manager keep the text after the program has ended.
        gtk_clipboard_set_can_store(board, nullptr, 0);
        done->set_value(true);
      });
      if (answer.wait_for(kMainThreadWait) != std::future_status::ready)
        return std::unexpected(
            std::string("Failed to copy transcript to clipboard: the desktop host did not answer"));
      if (!answer.get())
        return std::unexpected(
            std::string("Failed to copy transcript to clipboard: no clipboard on this display"));
      return {};
    };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::Task<ClipboardResult> paste() override {
    auto work = [] { return send_paste_keystroke(); };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::Task<std::optional<WindowId>> focused_window() override {
    auto work = [] { return focused_top_level_window(); };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::Task<ClipboardResult> paste_into(WindowId target) override {
    auto work = [target] { return send_paste_keystroke(target); };
    co_return co_await runtime::blocking(std::move(work));
  }

 private:
  MainThreadPoster post_;
};

// The focus window's top-level window. The server is grabbed meanwhile: no other client can
// destroy a window between the reads (a query on a destroyed window would be an X error, which
// the process's error handler takes).
std::optional<WindowId> focused_top_level(Display* display) {
  XGrabServer(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  std::optional<WindowId> found;
  if (focus != None && focus != PointerRoot) {
    Window at = focus;
    for (;;) {
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, at, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (at == root) break;  // the focus is on the root window itself: no top-level window
      if (parent == root || parent == None) {
        found = static_cast<WindowId>(at);
        break;
      }
      at = parent;
    }
  }
  XUngrabServer(display);
  XSync(display, False);
  return found;
}

}  // namespace

std::optional<WindowId> focused_top_level_window() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  auto found = focused_top_level(display);
  XCloseDisplay(display);
  return found;
}

ClipboardResult send_paste_keystroke(std::optional<WindowId> only_into) {
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    return std::unexpected(
        std::string("Paste failed: no X11 display is available (a Wayland session without XWayland cannot "
                    "receive synthetic "
                    "keystrokes). The text is on the clipboard; paste it with Ctrl+V."));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected(
        std::string("Paste failed: the X server does not offer the XTEST extension. The text is on the "
                    "clipboard; paste it with "
                    "Ctrl+V."));
  }
  KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  KeyCode v = XKeysymToKeycode(display, XK_v);
  if (control == 0 || v == 0) {
    XCloseDisplay(display);
    return std::unexpected(std::string("Paste failed: the keyboard map has no Control or V key"));
  }
  if (only_into && focused_top_level(display) != only_into) {
    XCloseDisplay(display);
    return std::unexpected(std::string(kNotPastedMessage));
  }
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, v, True, CurrentTime);
  XTestFakeKeyEvent(display, v, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return {};
}

std::shared_ptr<Clipboard> gtk_clipboard(MainThreadPoster run_on_main) {
  return std::make_shared<GtkDesktopClipboard>(std::move(run_on_main));
}

}  // namespace vantrel::platform
