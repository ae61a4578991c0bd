#!/bin/sh
# Runs a command against a real Secret Service: a private D-Bus session with gnome-keyring-daemon
# unlocked by a throw-away password, its keyring files in a temporary folder. Fails with a clear
# message when the daemon cannot be started; the tests are never skipped silently.
#   run_with_secret_service.sh COMMAND [ARGS...]
set -eu

for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "secret service: '$tool' is not installed (packages dbus, dbus-bin and gnome-keyring)" >&2
    exit 1
  fi
done

exec dbus-run-session -- sh -c '
  set -u
  work=$(mktemp -d)
  trap "rm -rf \"$work\"" EXIT
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # An empty password would make the daemon wait for a prompt; any non-empty one unlocks at once.
  if ! env=$(printf "vantrel-test-keyring" | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>"$work/daemon.log"); then
    echo "secret service: gnome-keyring-daemon did not start:" >&2
    cat "$work/daemon.log" >&2
    exit 1
  fi
  for line in $env; do export "$line"; done
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -ge 100 ]; then
      echo "secret service: org.freedesktop.secrets did not appear on the session bus within 10 s" >&2
      cat "$work/daemon.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  # The daemon ends with the session bus when this shell returns.
  "$@"
' run_with_secret_service "$@"
