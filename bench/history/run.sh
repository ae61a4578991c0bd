#!/usr/bin/env bash
# The history benchmark on the real program: builds the program, the fake server program and
# bench_history in a build folder (the first argument, else build/release, else build/default)
# and runs it on a display, a session bus and an unlocked keyring of its own (the end-to-end
# runs' runners). Prints `measure <name> <vantrel> <baseline> <ratio>` lines; no figure fails the
# run, a step that cannot be done does. A second argument gives the rounds of each measure
# (default 3); more arguments go to the benchmark (e.g. --gtest_filter=-*Thirty* leaves out 30,000).
exec "$(dirname "${BASH_SOURCE[0]}")/run_page_bench.sh" bench_history history "WebKitWebDriver pulseaudio paplay pacat" "$@"
