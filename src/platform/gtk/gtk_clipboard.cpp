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

 private:
  MainThreadPoster post_;
};

}  // namespace

ClipboardResult send_paste_keystroke() {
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
