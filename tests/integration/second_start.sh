#!/usr/bin/env bash
# A second start of the program while it runs: the running instance brings its main window
# forward and shows "Application Already Running"; the second start ends at once. Run under tests/env/with_display.sh with the program's path.
set -euo pipefail

program="$1"
pid=""
fail() {
  echo "second_start: $*" >&2
  exit 1
}
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Polls until the command succeeds, for up to $1 tenths of a second.
wait_for() {
  local tenths="$1"
  shift
  for _ in $(seq "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
# The first window a search finds. A search can fail when a window it lists goes away before
# it is asked about (the web views make and drop windows of their own as they start): it is
# asked again.
first() {
  local found
  for _ in $(seq 50); do
    found="$("$@" 2>/dev/null | head -n1 || true)"
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
visible_main() { xdotool search --onlyvisible --name '^Nuvrel Kelvra$'; }
dialog() { xdotool search --onlyvisible --name '^Application Already Running$'; }

"$program" >"$XDG_RUNTIME_DIR/primary.log" 2>&1 &
pid=$!
wait_for 600 visible_main || { cat "$XDG_RUNTIME_DIR/primary.log" >&2; fail "the main window did not appear"; }
main="$(first visible_main)" || fail "the main window could not be found"

# Hidden behind the program's back, as a desktop may unmap it.
xdotool windowunmap --sync "$main"
visible_main && fail "the main window is still visible"

set +e
timeout 60 "$program" >"$XDG_RUNTIME_DIR/second.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] || { cat "$XDG_RUNTIME_DIR/second.log" >&2; fail "the second start ended with $rc"; }

wait_for 200 dialog || fail "no dialog titled \"Application Already Running\""
wait_for 50 visible_main || fail "the main window did not come back"
kill -0 "$pid" || fail "the running instance ended"

# Dismissing the dialog leaves the program running with its main window.
box="$(first dialog)" || fail "the dialog went away"
xdotool windowfocus --sync "$box" key Return
wait_for 100 sh -c '! xdotool search --onlyvisible --name "^Application Already Running$"' ||
  fail "the dialog did not go away"
kill -0 "$pid" || fail "the running instance ended"
wait_for 50 visible_main || fail "the main window went away"
echo "second_start: ok"
