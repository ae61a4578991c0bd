#pragma once
// Putting text on the system clipboard and pasting it into the application in front.
//
// Two implementations:
//  - the macOS tools (pbcopy, with an AppleScript fall-back through osascript, and a Command+V
//    through System Events), run by absolute path with an argument vector; the text travels on
//    standard input or as the script's argument, never inside a script;
//  - on Linux the desktop host's GTK clipboard, set on the GTK main thread so the program serves
//    the text for as long as it runs, and a Ctrl+V sent to the focused window with XTest
//    (platform/gtk/gtk_clipboard.hpp).
// The dictation commands use the Clipboard registered in the state store, else
// `fallback_clipboard()`.
//
// A transcript is pasted only into the window that was in front when its dictation stopped: the
// dictation asks `focused_window()` then and pastes with `paste_into()`, which sends nothing when
// another window has the keyboard focus by then. On a platform that `reads_focus()`, a dictation
// whose window could not be told (none focused, the display did not answer in time) is copied
// and never pasted blind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"

namespace vantrel::platform {

// Success, or the message text the caller reports.
using ClipboardResult = std::expected<void, std::string>;

// A top-level window of the desktop (on X11 the child of the root window that holds the focus
// window: a client's own top-level window, or the frame a window manager put around it).
using WindowId = std::uint64_t;

// The failure of `paste_into` when another window has the keyboard focus. The page recognises it
// by this beginning and shows it (frontend/src/dictation/DictationProvider.tsx).
inline constexpr std::string_view kNotPastedMessage =
    "Transcript copied, not pasted: another window came to the front after the dictation stopped. Paste "
    "it with Ctrl+V where you want it.";
// The paste's failure when the window in front at the dictation's stop could not be told; the
// page recognises it by the same beginning.
inline constexpr std::string_view kTargetUnknownMessage =
    "Transcript copied, not pasted: the window in front when the dictation stopped could not be told. "
    "Paste it with Ctrl+V where you want it.";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts the text, byte for byte, on the clipboard.
  virtual runtime::Task<ClipboardResult> set_text(std::string text) = 0;
  // Sends the paste keystroke to the application that has the keyboard focus.
  virtual runtime::Task<ClipboardResult> paste() = 0;
  // Whether `focused_window()` tells the window in front (then a dictation without one is not
  // pasted). Here: no.
  virtual bool reads_focus() const { return false; }
  // The top-level window that has the keyboard focus now; none where that cannot be told (no
  // display, the focus follows the pointer, a platform that does not say). Here: none.
  virtual runtime::Task<std::optional<WindowId>> focused_window();
  // The paste keystroke, sent only while `target` has the keyboard focus; otherwise nothing is
  // sent and it fails with kNotPastedMessage. Here: `paste()` (a platform that cannot tell the
  // focused window never names a target).
  virtual runtime::Task<ClipboardResult> paste_into(WindowId target);
};

struct MacClipboardTools {
  std::filesystem::path pbcopy = "/usr/bin/pbcopy";
  std::filesystem::path osascript = "/usr/bin/osascript";
};

// The pbcopy / osascript implementation.
std::shared_ptr<Clipboard> macos_tool_clipboard(MacClipboardTools tools = {});

// What a program without a registered clipboard uses: the macOS tools on macOS; elsewhere one
// whose calls fail with a text saying that the clipboard needs the desktop host.
std::shared_ptr<Clipboard> fallback_clipboard();

// "{stderr} | {stdout}", each decoded as UTF-8 (bad bytes replaced) and trimmed, empty ones left out.
std::string tool_failure_details(std::string_view stderr_bytes, std::string_view stdout_bytes);

}  // namespace vantrel::platform
