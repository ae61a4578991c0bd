#!/usr/bin/env bash
# Runs a benchmark on the real program's page (bench/history/run.sh, bench/scroll/run.sh):
#   run_page_bench.sh <target> <its folder in bench/> "<tools it needs>" [build folder] [rounds] [arguments...]
# Builds the program, the fake server program and the benchmark in the build folder (else
# build/release, else build/default; nothing is built with BENCH_NO_BUILD set) and runs it on a
# display, a session bus and an unlocked keyring of its own (the end-to-end runs' runners), with
# the rounds of each measure (default 3); more arguments go to the benchmark.
set -euo pipefail
target="$1" folder="$2" tools="$3"
shift 3
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  if [ -d "$root/build/release" ]; then build="$root/build/release"; else build="$root/build/default"; fi
fi
rounds="${2:-3}"
shift $(( $# > 2 ? 2 : $# ))
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "$target: $tool is not installed" >&2; exit 2; }
done
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build "$build" --target vantrel fake_server "$target" -j "${BENCH_JOBS:-4}" >&2
fi
# The runners make a TMPDIR-rooted home; the benchmark's own folders go beneath a TMPDIR of its own.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
"$root/tests/desktop/run_under_xvfb.sh" "$root/tests/net/run_with_secret_service.sh" \
  "$build/bench/$folder/$target" "$rounds" "$@"
