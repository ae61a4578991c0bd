#pragma once
// The Linux desktop clipboard: the text is set on the GTK clipboard on the GTK main thread (the
// program then serves it to other applications for as long as it runs) and a paste is a Ctrl+V
// sent with XTest to the window that has the keyboard focus. Without an X11 display (a Wayland
// session without XWayland) the paste fails with a text saying so; the text stays on the
// clipboard.

#include <functional>
#include <memory>

#include "platform/clipboard.hpp"

namespace vantrel::platform {

// Queues a function on the GTK main thread; never waits.
using MainThreadPoster = std::function<void(std::function<void()>)>;

std::shared_ptr<Clipboard> gtk_clipboard(MainThreadPoster run_on_main);

// Only the Ctrl+V through XTest, on the display named by DISPLAY.
ClipboardResult send_paste_keystroke();

}  // namespace vantrel::platform
