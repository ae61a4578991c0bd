#pragma once
// The Linux desktop clipboard: the text is set on the GTK clipboard on the GTK main thread (the
// program then serves it to other applications for as long as it runs) and a paste is a Ctrl+V
// sent with XTest to the window that has the keyboard focus. Without an X11 display (a Wayland
// session without XWayland) the paste fails with a text saying so; the text stays on the
// clipboard. The focused window is the X server's input focus taken up to its top-level window
// (the root's child), read under a server grab so that no window goes away while it is read;
// the focus None or PointerRoot (it follows the pointer) names no window. Each read and paste is
// a connection of its own that ends within its bound (platform/gtk/x11_connection.hpp): a server
// that does not answer in time leaves the window unknown and the paste unsent.

#include <chrono>
#include <functional>
#include <optional>
#include <memory>

#include "platform/clipboard.hpp"
#include "platform/gtk/x11_connection.hpp"

namespace vantrel::platform {

// Queues a function on the GTK main thread; never waits.
using MainThreadPoster = std::function<void(std::function<void()>)>;

// `x_bound`: how long each focus read or paste waits for the X server.
std::shared_ptr<Clipboard> gtk_clipboard(MainThreadPoster run_on_main,
                                         std::chrono::milliseconds x_bound = kXAnswerBound);

// Only the Ctrl+V through XTest, on the display named by DISPLAY; with a target, only while that
// top-level window has the focus (else kNotPastedMessage, nothing sent). A server that does not
// answer within `bound` fails it ("Paste failed: the X server did not answer in time. ...").
ClipboardResult send_paste_keystroke(std::optional<WindowId> only_into = std::nullopt,
                                     std::chrono::milliseconds bound = kXAnswerBound);

// The top-level window that has the focus on the display named by DISPLAY; none without one, and
// none when the server did not answer within `bound`.
std::optional<WindowId> focused_top_level_window(std::chrono::milliseconds bound = kXAnswerBound);

}  // namespace vantrel::platform
