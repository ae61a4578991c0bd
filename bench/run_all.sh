#!/usr/bin/env bash
# Builds the program and the benchmarks (the release preset, configured as scripts/run does it:
# RelWithDebInfo, since a Release build refuses the development updater key) and runs them all,
# one after the other. Every benchmark runs its baseline in the same run and prints one line a measure:
#   measure <name> <vantrel> <baseline> <ratio>
# The load average is printed before each, since other work on the machine moves the figures (the
# ratios against the same-run baselines are what count).
#   bench/run_all.sh [--no-build]
# With --no-build, BENCH_BUILD_DIR may name another build folder that holds the programs (a quick
# look with a development build; its figures are not the release ones).
# A benchmark that cannot run (a tool missing, a count that differs) is named at the end and the
# script exits 1; no figure of time decides the exit status.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"
[[ "${1:-}" == "--no-build" && -n "${BENCH_BUILD_DIR:-}" ]] && build="$BENCH_BUILD_DIR"
jobs="${BENCH_JOBS:-4}"

if [[ "${1:-}" != "--no-build" ]]; then
  (cd "$root" && cmake --preset release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_BENCH=ON >/dev/null) || exit 1
  targets=(vantrel bench_startup bench_minimal_window bench_page_script bench_dispatch bench_jobs
           bench_token_estimator bench_prompt_template bench_video bench_state_value)
  [[ -f "$root/bench/dictation/CMakeLists.txt" ]] && targets+=(bench_dictation)
  targets+=(fake_server bench_history)
  echo "building: ${targets[*]}"
  (cd "$root" && cmake --build --preset release -j "$jobs" --target "${targets[@]}" >/dev/null) || exit 1
fi
export BENCH_BUILD_DIR="$build" BENCH_NO_BUILD=1

failed=()
run() {
  local name="$1"
  shift
  echo "== $name (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  if ! "$@"; then
    failed+=("$name")
    echo "!! $name did not finish"
  fi
}

run "start, memory and idle CPU" "$root/bench/run_startup_bench.sh" "$build"
ui_home="$(mktemp -d)"
run "UI process memory, split" env HOME="$ui_home" LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$root/bench/ui_memory.py" "$build/src/vantrel" "$build/bench/bench_minimal_window"
rm -rf "$ui_home"
run "page script" "$build/bench/page_script/bench_page_script"
run "dispatch" "$build/bench/dispatch/bench_dispatch"
run "jobs" "$build/bench/jobs/bench_jobs"
run "token counting" "$root/bench/token_estimator/run.sh"
run "prompt template" "$build/bench/prompt_template/bench_prompt_template"
run "video" "$build/bench/video/bench_video"
run "stored page state" "$build/bench/history/bench_state_value"
if [[ -x "$root/bench/dictation/run.sh" ]]; then
  run "dictation" "$root/bench/dictation/run.sh" "$build"
elif [[ -x "$build/bench/dictation/bench_dictation" ]]; then
  run "dictation" "$build/bench/dictation/bench_dictation"
fi
run "history" "$root/bench/history/run.sh" "$build"

echo "== done (load average $(cut -d' ' -f1-3 /proc/loadavg))"
if ((${#failed[@]})); then
  echo "did not finish: ${failed[*]}"
  exit 1
fi
