/*
 * Switches on Xlib's internal locking; a zero status becomes false.
 */
#include "platform/gtk/xlib_threads.hpp"

#include <X11/Xlib.h>

namespace vantrel::platform {

bool set_up_xlib_for_threads() { return XInitThreads() != 0; }

}  // namespace vantrel::platform
