#!/usr/bin/env bash
# Builds and runs the start-up benchmark on a virtual display of its own (Xvfb, no window
# manager), inside a fresh D-Bus session. Takes about two minutes.
#   bench/run_startup_bench.sh [build dir] [start runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/default}"
runs="${2:-5}"
cmake --build "$build" --target vantrel bench_startup bench_minimal_window >/dev/null
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
# Services the session activates (the keyring) write beneath HOME: give them a folder of their own.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  "$build/bench/bench_startup" "$build/src/vantrel" "$build/bench/bench_minimal_window" "$runs"
