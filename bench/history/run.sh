#!/usr/bin/env bash
# The history benchmark on the real program: builds the program, the fake server program and
# bench_history in a build folder (the first argument, else build/release, else build/default)
# and runs it on a display, a session bus and an unlocked keyring of its own (the end-to-end
# runs' runners). Prints `measure <name> <vantrel> <baseline> <ratio>` lines; no figure fails the
# run, a step that cannot be done does. A second argument gives the rounds of each measure
# (default 3); more arguments go to the benchmark (e.g. --gtest_filter=-*Thirty* leaves out 30,000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  if [ -d "$root/build/release" ]; then build="$root/build/release"; else build="$root/build/default"; fi
fi
rounds="${2:-3}"
shift $(( $# > 2 ? 2 : $# ))
for tool in WebKitWebDriver pulseaudio paplay; do
  command -v "$tool" >/dev/null || { echo "bench_history: $tool is not installed" >&2; exit 2; }
done
cmake --build "$build" --target vantrel fake_server bench_history -j "${BENCH_JOBS:-4}" >&2
# The runners make a TMPDIR-rooted home; the benchmark's own folders go beneath a TMPDIR of its own.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
"$root/tests/desktop/run_under_xvfb.sh" "$root/tests/net/run_with_secret_service.sh" \
  "$build/bench/history/bench_history" "$rounds" "$@"
