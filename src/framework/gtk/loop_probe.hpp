#pragma once
// The probes of the start-up benchmark (bench/startup_bench.cpp). The backend has them only in a
// build with the benchmarks (VANTREL_BUILD_BENCH defines VANTREL_BENCH_HOOKS for its library);
// there they are switched on by the environment and absent otherwise (one look at the variable
// at start):
//
//   VANTREL_BENCH_LOOP_PROBE=<file>   a 10 ms timer on the default main context appends the time
//                                     of its start and of every tick to the file, one line each
//                                     (microseconds of the wall clock), so the benchmark sees how
//                                     long the loop went without running it
//   VANTREL_BENCH_SHORTCUT_CALLS=1    the main window's page, once loaded, makes the shortcut
//                                     calls the page makes after a sign-in (the GTK backend)
//
// Header only, GLib and POSIX alone: the benchmark's bare window uses the same loop probe.

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::framework::gtk {

inline constexpr const char* kLoopProbeVariable = "VANTREL_BENCH_LOOP_PROBE";
inline constexpr const char* kShortcutCallsVariable = "VANTREL_BENCH_SHORTCUT_CALLS";

inline void write_loop_probe_time(int fd) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(g_get_real_time()));
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
}

// Starts the loop probe when its variable names a file; call it once, on the loop's thread, as
// soon as the loop's context exists (the time before the loop first runs counts as a gap).
inline void start_loop_probe() {
  const char* path = std::getenv(kLoopProbeVariable);
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_loop_probe_time(fd);
  auto* data = new int(fd);  // lives as long as the process
  g_timeout_add(
      10,
      +[](gpointer p) -> gboolean {
        write_loop_probe_time(*static_cast<int*>(p));
        return G_SOURCE_CONTINUE;
      },
      data);
}

inline bool shortcut_calls_probe_on() {
  const char* value = std::getenv(kShortcutCallsVariable);
  return value && std::strcmp(value, "1") == 0;
}

// The calls, in the order the page makes them once signed in: its dictation provider announces
// itself, then the settings provider configures the two default shortcuts. Sent through the
// page's own bridge; their answers go to ids the page never uses, which it ignores.
inline constexpr const char* kShortcutCallsScript =
    "(function(){var b=window.__VANTREL__;if(!b)return;var id=2000000000;"
    "function call(c,p){b.postMessage(JSON.stringify({kind:'invoke',id:id++,key:b.invokeKey,cmd:c,payload:p}));}"
    "call('set_dictation_listening_command',{listening:true});"
    "call('configure_native_shortcuts_command',{videoShortcut:'Command+Shift+R',voiceShortcut:'Control+Shift+D',"
    "requestAccessibilityPermission:false});})();";

}  // namespace vantrel::framework::gtk
