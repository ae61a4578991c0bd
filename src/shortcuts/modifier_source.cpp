#include "shortcuts/modifier_source.hpp"

namespace vantrel::shortcuts {

#ifdef __APPLE__
std::unique_ptr<ModifierSource> make_event_tap_modifier_source();
bool macos_accessibility_trusted();
#endif

ModifierPlatform default_modifier_platform() {
  ModifierPlatform platform;
#ifdef __APPLE__
  platform.make_source = [] { return make_event_tap_modifier_source(); };
  platform.accessibility_trusted = [] { return macos_accessibility_trusted(); };
#else
  platform.make_source = [] { return make_xinput_modifier_source(); };
  // X11 lets every client read the keyboard; there is nothing to grant.
  platform.accessibility_trusted = [] { return true; };
#endif
  return platform;
}

}  // namespace vantrel::shortcuts
