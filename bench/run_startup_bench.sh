#!/usr/bin/env bash
# Builds and runs the start-up benchmark (start, the GTK loop's longest stall, also on a slow X
# server, memory, idle CPU beside a bare GTK + WebKitGTK window) on a virtual display of its own
# (Xvfb, no window manager), inside a fresh D-Bus session. Prints "measure <name> <vantrel>
# <baseline> <ratio>" lines; never fails on a figure. Takes about 4 minutes plus 80 s per idle
# pair.
#   bench/run_startup_bench.sh [build dir] [start pairs] [idle pairs] [slow X pairs]
# (0 idle or slow X pairs leave that part out; VANTREL_BENCH_VARIANT_ENV="NAME=value ..." adds the
# program with those variables to every round of starts, see bench/startup_bench.cpp).
# Without a build dir it measures the optimised build in build/release, configuring it when it is
# not there or lacks the benchmark's targets (RelWithDebInfo, as scripts/run does: a Release build
# refuses the development updater key; VANTREL_BUILD_TESTS=ON, since bench/ and the fake server
# come with the tests; only the three targets below are built).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
runs="${2:-5}"
idle_runs="${3:-1}"
slow_runs="${4:-$runs}"
if [ ! -f "$build/build.ninja" ] || ! grep -q "bench_startup" "$build/build.ninja"; then
  if [ "$build" != "$root/build/release" ]; then
    echo "run_startup_bench: $build is not a build folder with the benchmark's targets" >&2
    exit 2
  fi
  (cd "$root" && cmake --preset release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=ON >/dev/null)
fi
cmake --build "$build" -j "$(nproc)" --target vantrel bench_startup bench_minimal_window >/dev/null
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
# Services the session activates (the keyring) write beneath HOME: give them a folder of their own.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
echo "# load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  "$build/bench/bench_startup" "$build/src/vantrel" "$build/bench/bench_minimal_window" "$runs" "$idle_runs" "$slow_runs"
echo "# load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
