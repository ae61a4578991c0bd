// Linked into every program of an AddressSanitizer build (cmake/Vantrel.cmake): LeakSanitizer
// does not count what the shared libraries allocate while they are loaded, before the program's
// own first line runs.
//
// A library's constructor may keep a block that it later replaces without freeing, on purpose:
// GLib's makes the first block of its quark table, and when the table grows the old block stays
// behind for readers that may still hold it. The preset's fast unwinder stops at GLib's first
// frame, so that leak's stack is the same as the stack of a g_strdup the program forgets to free:
// no suppression can tell them apart. When they are made tells them apart: an entry of
// .preinit_array, which runs before any shared library's constructor, turns leak tracking off for
// this thread, and the program's first constructor turns it back on, before any constructor of
// the program's own code (those run at the default priority, after it). What is allocated in
// between is counted as held (and scanned for the blocks it points to), never reported.
#include <sanitizer/lsan_interface.h>

namespace {

void untrack_library_start(int, char**, char**) { __lsan_disable(); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const untrack_library_start_entry)(int, char**, char**) =
    untrack_library_start;

[[gnu::constructor(101)]] void track_from_program_start() { __lsan_enable(); }

}  // namespace
