#!/usr/bin/env bash
# The scrolling benchmark on the real program: builds the program, the fake server program and
# bench_scroll in a build folder (the first argument, else build/release, else build/default) and
# runs it on a display, a session bus and an unlocked keyring of its own (the end-to-end runs'
# runners). Prints `measure <name> <vantrel> <baseline> <ratio>` lines; no figure fails the run, a
# step that cannot be done does. A second argument gives the rounds of each measure (default 3);
# more arguments go to the benchmark (e.g. --gtest_filter=*Hundred*).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  if [ -d "$root/build/release" ]; then build="$root/build/release"; else build="$root/build/default"; fi
fi
rounds="${2:-3}"
shift $(( $# > 2 ? 2 : $# ))
for tool in WebKitWebDriver xdotool; do
  command -v "$tool" >/dev/null || { echo "bench_scroll: $tool is not installed" >&2; exit 2; }
done
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build "$build" --target vantrel fake_server bench_scroll -j "${BENCH_JOBS:-4}" >&2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
"$root/tests/desktop/run_under_xvfb.sh" "$root/tests/net/run_with_secret_service.sh" \
  "$build/bench/scroll/bench_scroll" "$rounds" "$@"
