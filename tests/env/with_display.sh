#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and a private session bus, then stops both.
#
#   tests/env/with_display.sh COMMAND [ARGS...]
#
# HOME and the XDG folders point into a temporary folder for the run, so that nothing the
# toolkit, the web view or the bus writes lands in the real home. DISPLAY names the private
# server; the bus lives exactly as long as the command (dbus-run-session).
set -euo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-display-XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # Helper processes of the web view may still be ending and writing into the folder.
  for _ in 1 2 3 4 5; do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.2
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the descriptor.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with_display: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "with_display: Xvfb gave no display number" >&2
  exit 1
fi

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export HOME="$work/home"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
export GDK_BACKEND=x11
# No shader cache: nothing needs it, and it is written while the web view's helpers end.
export MESA_SHADER_CACHE_DISABLE=true
# No accessibility bus: it would be started on the session bus and is not needed.
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

set +e
dbus-run-session -- "$@"
rc=$?
set -e
exit "$rc"
