#!/bin/sh
# Stands in for a child that records (FFmpeg recording the microphone): the program starts it in
# a development build (VANTREL_DEV_RECORDING_CHILD) and registers it. It reports its pid to the
# test and then waits; it ends by itself after five minutes should everything else fail.
if [ -n "${VANTREL_E2E_CHILD_PID_FILE:-}" ]; then
  echo "$$" > "$VANTREL_E2E_CHILD_PID_FILE.tmp" && mv "$VANTREL_E2E_CHILD_PID_FILE.tmp" "$VANTREL_E2E_CHILD_PID_FILE"
fi
exec sleep 300
