#!/usr/bin/env bash
# Runs a desktop test binary on a display of its own (Xvfb, 24-bit with a compositing-capable
# visual) inside a fresh D-Bus session. Without xvfb-run or dbus-run-session the tests cannot run.
set -euo pipefail
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "desktop tests need $tool" >&2; exit 1; }
done
export LIBGL_ALWAYS_SOFTWARE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24 +extension GLX" dbus-run-session -- "$@"
