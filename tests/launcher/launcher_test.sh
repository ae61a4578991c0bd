#!/usr/bin/env bash
# The test launcher (cmake/run_with_own_tmpdir.sh): a test gets a TMPDIR of its own beneath the
# outer one, which is gone once the test has ended, whether it passed, failed, crashed or was
# killed (as ctest kills a test past its limit); the test's status is the launcher's.
#   launcher_test.sh <launcher>
set -u
launcher="$1"
outer="$(mktemp -d)"    # the outer TMPDIR of the runs below
notes="$(mktemp -d)"    # what the runs report, outside it
trap 'rm -rf "$outer" "$notes"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits until `test_expr` holds, with a deadline that only guards against a hang.
eventually() {
  for _ in $(seq 1 600); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
outer_empty='[ -z "$(ls -A "$outer")" ]'

# run <name> <expected status> <script>: the script runs through the launcher with TMPDIR=outer
# and writes its TMPDIR to $NOTE.
run() {
  local name="$1" expected="$2" script="$3"
  NOTE="$notes/$name" TMPDIR="$outer" "$launcher" bash -c "$script" </dev/null
  local status=$?
  [ "$status" -eq "$expected" ] || fail "$name: status $status, expected $expected"
  local own
  own="$(cat "$notes/$name" 2>/dev/null)"
  case "$own" in
    "$outer"/?*) ;;
    *) fail "$name: TMPDIR was '$own', not a folder beneath $outer" ;;
  esac
  eventually "$outer_empty" || fail "$name: left $(ls -A "$outer")"
}

writes='echo "$TMPDIR" > "$NOTE"; [ -d "$TMPDIR" ] || exit 90; mkdir -p "$TMPDIR/a/locked"; touch "$TMPDIR/a/locked/f"; chmod 500 "$TMPDIR/a/locked"; chmod 000 "$TMPDIR/a"'
run passes 0 "$writes"
run fails 3 "$writes; exit 3"
run crashes 139 "$writes; kill -SEGV \$\$"

# Killed from outside with SIGKILL, as ctest ends a test past its time limit.
NOTE="$notes/killed" TMPDIR="$outer" "$launcher" bash -c "$writes; exec sleep 300" </dev/null &
pid=$!
eventually '[ -s "$notes/killed" ]' || fail "killed: the run never started"
kill -KILL "$pid"
wait "$pid" 2>/dev/null
eventually "$outer_empty" || fail "killed: left $(ls -A "$outer")"

# Two runs at once get folders of their own.
NOTE="$notes/first" TMPDIR="$outer" "$launcher" bash -c 'echo "$TMPDIR" > "$NOTE"; sleep 1' </dev/null &
NOTE="$notes/second" TMPDIR="$outer" "$launcher" bash -c 'echo "$TMPDIR" > "$NOTE"; sleep 1' </dev/null &
wait
[ -s "$notes/first" ] && [ "$(cat "$notes/first")" != "$(cat "$notes/second")" ] ||
  fail "two runs at once shared $(cat "$notes/first")"
eventually "$outer_empty" || fail "two at once: left $(ls -A "$outer")"

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case passed"
