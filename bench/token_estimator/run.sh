#!/usr/bin/env bash
# Builds an optimised copy (a development build type: a release build needs the updater key) of the token benchmark in build/bench-token and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build/bench-token}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVANTREL_BUILD_GUI=OFF \
  -DVANTREL_BUILD_FRONTEND=OFF -DVANTREL_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target bench_token_estimator -j "${BENCH_JOBS:-3}" >/dev/null
exec "$build/bench/token_estimator/bench_token_estimator" "$@"
