#!/usr/bin/env bash
# Runs a command under a reparenting window manager (openbox) on the display that DISPLAY
# names, for instance inside tests/env/with_display.sh, then stops the manager.
#
#   tests/env/with_window_manager.sh COMMAND [ARGS...]
set -euo pipefail

if ! command -v openbox >/dev/null; then
  echo "with_window_manager: openbox is not installed (scripts/bootstrap test installs it)" >&2
  exit 1
fi
log="$(mktemp "${TMPDIR:-/tmp}/kelvra-openbox-XXXXXX.log")"
openbox --sm-disable >"$log" 2>&1 &
wm_pid=$!
cleanup() {
  if kill -0 "$wm_pid" 2>/dev/null; then
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

# The manager announces itself on the root window once it manages the screen.
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then break; fi
  if ! kill -0 "$wm_pid" 2>/dev/null; then
    echo "with_window_manager: openbox did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
  echo "with_window_manager: openbox did not take the screen" >&2
  exit 1
fi

set +e
"$@"
rc=$?
set -e
exit "$rc"
