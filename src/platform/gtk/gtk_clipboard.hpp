#pragma once
// The Linux desktop clipboard: the text is set on the GTK clipboard on the GTK main thread (the
// program then serves it to other applications for as long as it runs) and a paste is a Ctrl+V
// sent with XTest to the window that has the keyboard focus. Without an X11 display (a Wayland
// session without XWayland) the paste fails with a text saying so; the text stays on the
// clipboard. The focused window is the X server's input focus taken up to its top-level window
// (the root's child), read under a server grab so that no window goes away while it is read;
// the focus None or PointerRoot (it follows the pointer) names no window.

#include <functional>
#include <optional>
#include <memory>

#include "platform/clipboard.hpp"

namespace vantrel::platform {

// Queues a function on the GTK main thread; never waits.
using MainThreadPoster = std::function<void(std::function<void()>)>;

std::shared_ptr<Clipboard> gtk_clipboard(MainThreadPoster run_on_main);

// Only the Ctrl+V through XTest, on the display named by DISPLAY; with a target, only while that
// top-level window has the focus (else kNotPastedMessage, nothing sent).
ClipboardResult send_paste_keystroke(std::optional<WindowId> only_into = std::nullopt);

// The top-level window that has the focus on the display named by DISPLAY; none without one.
std::optional<WindowId> focused_top_level_window();

}  // namespace vantrel::platform
