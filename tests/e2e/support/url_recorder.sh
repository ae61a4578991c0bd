#!/bin/sh
# Stands in for the user's browser: the desktop's opener (xdg-open) hands it the address the
# program opens, and it appends it to the file the test reads (VANTREL_E2E_OPENED_URLS).
[ -n "${VANTREL_E2E_OPENED_URLS:-}" ] || exit 1
printf '%s\n' "$1" >> "$VANTREL_E2E_OPENED_URLS"
