#pragma once
// The seam between the modifier-only shortcuts and the operating system: a source watches the
// modifier keys on a thread of its own and delivers the held modifiers as flag words (the bits of
// shortcut_ids.hpp). Linux: XInput2 raw key events on the X11 root window. macOS: a listen-only
// event tap. The accessibility check (trusted on X11) sits beside it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vantrel::shortcuts {

class ModifierSource {
 public:
  struct Callbacks {
    // The modifiers held now, as a flag word; called on the source's thread.
    std::function<void(std::uint64_t flags)> on_flags;
    // The source's thread ended on its own (the display went away); called on that thread.
    std::function<void()> on_end;
  };

  virtual ~ModifierSource() = default;
  // Returns once the source's thread runs and delivers, or the reason it could not start.
  virtual std::expected<void, std::string> start(Callbacks callbacks) = 0;
  // Ends the thread and waits for it. The program never stops its listener; tests do.
  virtual void stop() = 0;
};

// What the modifier-only shortcuts take from the platform. Registered in the state store, it
// replaces the platform's own (tests give a scripted source or a refused trust check).
struct ModifierPlatform {
  std::function<std::unique_ptr<ModifierSource>()> make_source;
  std::function<bool()> accessibility_trusted;
};

// The platform's own: the XInput2 source on Linux (always trusted), the event tap on macOS.
ModifierPlatform default_modifier_platform();

// The XInput2 source (Linux builds with X11). Without a display it fails to start with a text
// that says so.
std::unique_ptr<ModifierSource> make_xinput_modifier_source();

// Key names the X11 source maps to modifier flags ("Shift_L", "Super_R", ...); 0 for others.
std::uint64_t modifier_flag_of_keysym_name(std::string_view name);

}  // namespace vantrel::shortcuts
