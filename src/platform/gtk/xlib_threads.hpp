#pragma once
// Xlib is called from more threads than GDK's: the global shortcuts' service thread, the modifier
// listener and the workers of the bounded Xlib opens (x11_connection.hpp) each use a Display of
// their own beside GDK's. That is safe only once XInitThreads has run, and XInitThreads must be
// the process's first Xlib call: `main` calls this before anything opens a display (GTK's start,
// a dialog before the start, the shortcuts). A later call does nothing more.

namespace vantrel::platform {

// False when Xlib could not be set up for threads.
bool set_up_xlib_for_threads();

}  // namespace vantrel::platform
