#!/usr/bin/env bash
# Runs one test with a temporary folder of its own: run_with_own_tmpdir.sh COMMAND [ARG...]
#
# The folder is made beneath the outer TMPDIR (else /tmp) and handed to the test as TMPDIR. The
# test then takes this script's place (exec), so ctest deals with the test itself: its exit status,
# its crash, its SIGKILL past the time limit. A watcher started first, in a session of its own and
# the child of no test (a test that waits for its children never meets it), removes the folder with
# everything in it once the test has ended, however it ended.
set -u
outer="${TMPDIR:-/tmp}"
own="$(mktemp -d "${outer%/}/vantrel-t-XXXXXXXX")" || exit 1
(
  setsid bash -c '
    while kill -0 "$1" 2>/dev/null; do sleep 0.2; done
    chmod -R u+rwx -- "$2" 2>/dev/null
    rm -rf -- "$2"' vantrel-tmpdir-watcher "$$" "$own" </dev/null >/dev/null 2>&1 &
)
export TMPDIR="$own"
# ThreadSanitizer (g++ 12) keeps its shadow memory at fixed addresses, which a kernel that
# randomises mappings over more than 28 bits can overlap ("unexpected memory mapping"). With
# VANTREL_TEST_NO_ASLR=auto (the tsan test preset) such a kernel runs the test, and every program
# it starts, without address randomisation; where that is not allowed the test runs as it is.
if [ "${VANTREL_TEST_NO_ASLR:-}" = auto ] &&
   [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] &&
   setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$@"
fi
exec "$@"
