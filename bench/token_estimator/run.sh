#!/usr/bin/env bash
# Installs the reference tokenizer (npm install from the lock file in this folder) when it is
# missing, builds the token benchmark in the release build (configured as scripts/run does it,
# with the benchmarks) and runs it.
#   bench/token_estimator/run.sh [corpus bytes]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build/release}"
if [[ ! -d "$here/node_modules/@anysphere/tiktoken-node" ]]; then
  # npm install, not npm ci: the lock holds only the platform packages the registry serves, and
  # npm ci refuses a lock without the optional packages of every platform.
  (cd "$here" && npm install --no-audit --no-fund >/dev/null)
fi
if [[ ! -d "$root/tools/tokenizer_data/node_modules/tiktoken" ]]; then
  (cd "$root/tools/tokenizer_data" && npm ci --no-audit --no-fund >/dev/null)
fi
if [[ -z "${BENCH_NO_BUILD:-}" ]]; then
  (cd "$root" && cmake --preset release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_BENCH=ON >/dev/null)
  cmake --build "$build" --target bench_token_estimator -j "${BENCH_JOBS:-4}" >/dev/null
fi
exec "$build/bench/token_estimator/bench_token_estimator" "$@"
