#!/usr/bin/env bash
# Dictation's benchmark: builds bench_dictation in a build folder (the first argument, else
# build/release, else build/default) and runs it, on a display of its own when there is none (the
# paste is a real XTest keystroke). Prints `measure <name> <vantrel> <baseline> <ratio>` lines;
# the figures never fail the run. A second argument gives the number of rounds (default 7).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  if [ -d "$root/build/release" ]; then build="$root/build/release"; else build="$root/build/default"; fi
fi
rounds="${2:-7}"
cmake --build "$build" --target bench_dictation -j "${BENCH_JOBS:-4}" >&2
program="$build/bench/dictation/bench_dictation"
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a "$program" "$rounds"
fi
exec "$program" "$rounds"
