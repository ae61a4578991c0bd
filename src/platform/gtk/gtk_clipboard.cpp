#include "platform/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gtk/x11_connection.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// How long a clipboard call waits for the main thread to take the text.
constexpr auto kMainThreadWait = 5s;

class GtkDesktopClipboard final : public Clipboard {
 public:
  GtkDesktopClipboard(MainThreadPoster post, std::chrono::milliseconds bound)
      : post_(std::move(post)), bound_(bound) {}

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
    auto work = [bound = bound_] { return send_paste_keystroke(std::nullopt, bound); };
    co_return co_await runtime::blocking(std::move(work));
  }

  // Only with an X display to read it from: without one (Wayland without XWayland) the paste
  // itself says why it cannot be made.
  bool reads_focus() const override {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
  }

  runtime::Task<std::optional<WindowId>> focused_window() override {
    auto work = [bound = bound_] { return focused_top_level_window(bound); };
    co_return co_await runtime::blocking(std::move(work));
  }

  runtime::Task<ClipboardResult> paste_into(WindowId target) override {
    auto work = [target, bound = bound_] { return send_paste_keystroke(target, bound); };
    co_return co_await runtime::blocking(std::move(work));
  }

 private:
  MainThreadPoster post_;
  std::chrono::milliseconds bound_;
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

// A round trip: what was sent before it has reached the server (and been acted on) when it
// returns true; false when the answer never came (the connection broke or was cut at its bound).
bool sync(xcb_connection_t* c) {
  return owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)) != nullptr;
}

// The focus window's top-level window. The server is grabbed meanwhile: no other client can
// destroy a window between the reads (a query on a destroyed window answers an error, which
// ends the walk).
std::optional<WindowId> focused_top_level(xcb_connection_t* c) {
  xcb_grab_server(c);
  std::optional<WindowId> found;
  auto focus = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (focus && focus->focus != XCB_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT) {
    xcb_window_t at = focus->focus;
    for (;;) {
      xcb_generic_error_t* error = nullptr;
      auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, at), &error));
      std::free(error);
      if (!tree) break;
      if (at == tree->root) break;  // the focus is on the root window itself: no top-level window
      if (tree->parent == tree->root || tree->parent == XCB_NONE) {
        found = static_cast<WindowId>(at);
        break;
      }
      at = tree->parent;
    }
  }
  xcb_ungrab_server(c);
  sync(c);
  return found;
}

// The key code that types the key symbol, looked up as Xlib's XKeysymToKeycode does: column by
// column (the first group's unshifted symbols first), the lowest key code within a column; 0 for
// none. A row-first search would take a lower key that holds it only in a second group.
xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t symbol) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto map = owned(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
  if (!map || map->keysyms_per_keycode == 0) return 0;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  const int rows = xcb_get_keyboard_mapping_keysyms_length(map.get()) / per;
  for (int column = 0; column < per; ++column)
    for (int row = 0; row < rows; ++row)
      if (symbols[row * per + column] == symbol) return static_cast<xcb_keycode_t>(first + row);
  return 0;
}

// The XTEST extension's FakeInput request (minor opcode 2), as the protocol lays it out.
struct FakeInputRequest {
  std::uint8_t major_opcode = 0;  // both opcodes and the length are filled in by xcb
  std::uint8_t minor_opcode = 0;
  std::uint16_t length = 0;
  std::uint8_t type = 0;  // KeyPress 2, KeyRelease 3
  std::uint8_t detail = 0;
  std::uint8_t pad0[2] = {};
  std::uint32_t time = 0;  // CurrentTime
  std::uint32_t root = 0;  // None
  std::uint8_t pad1[8] = {};
  std::int16_t root_x = 0;
  std::int16_t root_y = 0;
  std::uint8_t pad2[7] = {};
  std::uint8_t device = 0;
};
static_assert(sizeof(FakeInputRequest) == 36);

xcb_extension_t& xtest_extension() {
  static xcb_extension_t extension{"XTEST", 0};  // xcb keeps its id in it
  return extension;
}

void fake_key(xcb_connection_t* c, bool press, xcb_keycode_t key) {
  FakeInputRequest request;
  request.type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
  request.detail = key;
  iovec parts[4] = {};  // xcb uses the two before the request
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  xcb_protocol_request_t header{1, &xtest_extension(), 2, 1};
  xcb_send_request(c, 0, parts + 2, &header);
}

constexpr std::string_view kNoDisplayText =
    "Paste failed: no X11 display is available (a Wayland session without XWayland cannot receive "
    "synthetic keystrokes). The text is on the clipboard; paste it with Ctrl+V.";
constexpr std::string_view kNoAnswerText =
    "Paste failed: the X server did not answer in time. The text is on the clipboard; paste it with Ctrl+V.";

ClipboardResult no_answer() { return std::unexpected(std::string(kNoAnswerText)); }

}  // namespace

std::optional<WindowId> focused_top_level_window(std::chrono::milliseconds bound) {
  auto x = BoundedXConnection::open(std::chrono::steady_clock::now() + bound);
  if (!x) {
    log::get("app::platform::clipboard")->warn("The window in front is not known: {}", x.error().text);
    return std::nullopt;
  }
  auto found = focused_top_level((*x)->get());
  if (!(*x)->usable()) {
    log::get("app::platform::clipboard")
        ->warn("The window in front is not known: the X server did not answer in time");
    return std::nullopt;
  }
  return found;
}

ClipboardResult send_paste_keystroke(std::optional<WindowId> only_into, std::chrono::milliseconds bound) {
  auto x = BoundedXConnection::open(std::chrono::steady_clock::now() + bound);
  if (!x) return std::unexpected(std::string(x.error().no_answer ? kNoAnswerText : kNoDisplayText));
  xcb_connection_t* c = (*x)->get();
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xtest_extension());
  if (!(*x)->usable()) return no_answer();
  if (!xtest || !xtest->present)
    return std::unexpected(
        std::string("Paste failed: the X server does not offer the XTEST extension. The text is on the "
                    "clipboard; paste it with "
                    "Ctrl+V."));
  const xcb_keycode_t control = keycode_of(c, 0xffe3);  // Control_L
  const xcb_keycode_t v = keycode_of(c, 0x0076);        // v
  if (!(*x)->usable()) return no_answer();
  if (control == 0 || v == 0)
    return std::unexpected(std::string("Paste failed: the keyboard map has no Control or V key"));
  if (only_into) {
    auto focused = focused_top_level(c);
    if (!(*x)->usable()) return no_answer();
    if (focused != only_into) return std::unexpected(std::string(kNotPastedMessage));
  }
  fake_key(c, true, control);
  fake_key(c, true, v);
  fake_key(c, false, v);
  fake_key(c, false, control);
  // The keys went out once the round trip after them is answered, even if the bound passes
  // right after it: only a missing answer is a paste that may not have happened.
  if (!sync(c)) return no_answer();
  return {};
}

std::shared_ptr<Clipboard> gtk_clipboard(MainThreadPoster run_on_main, std::chrono::milliseconds x_bound) {
  return std::make_shared<GtkDesktopClipboard>(std::move(run_on_main), x_bound);
}

}  // namespace vantrel::platform
