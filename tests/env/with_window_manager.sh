#!/usr/bin/env bash
# Runs a command with a window manager (openbox) on the X server of $DISPLAY, as a desktop
# has one: windows get frames, focus follows activation and clicks, and the program's own
# requests to raise or focus a window go through it. Stops it when the command ends.
#
#   tests/env/with_window_manager.sh COMMAND [ARGS...]    (inside tests/env/with_display.sh)
set -euo pipefail

if [ -z "${DISPLAY:-}" ]; then
  echo "with_window_manager: no DISPLAY (run it inside tests/env/with_display.sh)" >&2
  exit 1
fi
command -v openbox >/dev/null || { echo "with_window_manager: openbox is missing (scripts/bootstrap test)" >&2; exit 1; }

log="$(mktemp "${TMPDIR:-/tmp}/kelvra-wm-XXXXXX.log")"
wm=""
cleanup() {
  if [ -n "$wm" ] && kill -0 "$wm" 2>/dev/null; then
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT

# No session manager and no autostart programs: openbox alone.
openbox --sm-disable >"$log" 2>&1 &
wm=$!
# The manager is there once the root window names its check window.
ready=0
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then ready=1; break; fi
  kill -0 "$wm" 2>/dev/null || break
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "with_window_manager: openbox did not start:" >&2
  cat "$log" >&2
  exit 1
fi

set +e
"$@"
rc=$?
set -e
exit "$rc"
