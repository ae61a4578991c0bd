#!/usr/bin/env bash
# The scrolling benchmark on the real program: builds the program, the fake server program and
# bench_scroll in a build folder (the first argument, else build/release, else build/default) and
# runs it on a display, a session bus and an unlocked keyring of its own (the end-to-end runs'
# runners). Prints `measure <name> <vantrel> <baseline> <ratio>` lines; no figure fails the run, a
# step that cannot be done does. A second argument gives the rounds of each measure (default 3);
# more arguments go to the benchmark (e.g. --gtest_filter=*Hundred*).
# The web view draws as the program draws it for users on a machine without a GPU (on the CPU);
# a run under WebKitWebDriver would otherwise keep OpenGL. VANTREL_HARDWARE_ACCELERATION=1 measures
# the OpenGL path.
export VANTREL_HARDWARE_ACCELERATION="${VANTREL_HARDWARE_ACCELERATION:-0}"
exec "$(dirname "${BASH_SOURCE[0]}")/../history/run_page_bench.sh" bench_scroll scroll "WebKitWebDriver xdotool" "$@"
