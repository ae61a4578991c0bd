#pragma once
// The runtime's end, before the process exits (the entry point, each test program's main).

#include <chrono>

namespace vantrel::runtime {

// How long a shutdown waits by default for work in progress on the runtime's threads.
inline constexpr std::chrono::milliseconds kShutdownBound{2000};

// Stops the runtime for good: no handler runs any more, the blocking work still queued is
// dropped, and the threads of both pools are joined, waiting at most `bound` (real time) for work
// in progress. True when every thread has ended. Call it from a thread of neither pool.
//
// False when a thread was still busy at the bound (a blocking job stuck in a system call, say):
// it is left running, and the process must then end without running static destructors, which
// that thread could still reach (exit_after_shutdown does so).
//
// Afterwards the runtime stays stopped: the tasks still suspended are never resumed, tasks spawned
// later never run, blocking work is dropped, block_on throws std::logic_error. Nothing of it is
// destroyed (the io_context, the suspended tasks and what they hold live to the process's end), so
// static objects destroyed at the exit may still hold the runtime's timers, strands and pipes. A
// second call returns the first call's outcome.
bool shutdown(std::chrono::milliseconds bound);

// The process's end: shutdown(bound), then `code` is returned for main to return. When a thread
// was still busy at the bound, standard output and error are flushed and the process ends at once
// with _exit(code): no atexit handler and no static destructor runs beside that thread.
int exit_after_shutdown(int code, std::chrono::milliseconds bound = kShutdownBound);

}  // namespace vantrel::runtime
