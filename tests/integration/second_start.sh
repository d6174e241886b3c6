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
visible_main() { xdotool search --onlyvisible --name '^Nuvrel Kelvra$'; }
dialog() { xdotool search --onlyvisible --name '^Application Already Running$'; }

"$program" >"$XDG_RUNTIME_DIR/primary.log" 2>&1 &
pid=$!
wait_for 600 visible_main || { cat "$XDG_RUNTIME_DIR/primary.log" >&2; fail "the main window did not appear"; }
main="$(visible_main | head -n1)"

# Hidden behind the program's back, as a desktop may unmap it.
xdotool windowunmap --sync "$main"
visible_main && fail "the main window is still visible"

set +e
timeout 60 "$program" >"$XDG_RUNTIME_DIR/second.log" 2>&1
rc=$?
set -e
[ "$rc" -eq 0 ] || { cat "$XDG_RUNTIME_DIR/second.log" >&2; fail "the second start ended with $rc"; }

wait_for 200 dialog || fail "no dialog titled \"Application Already Running\""
visible_main >/dev/null || fail "the main window did not come back"
kill -0 "$pid" || fail "the running instance ended"

# Dismissing the dialog leaves the program running with its main window.
box="$(dialog | head -n1)"
xdotool windowfocus --sync "$box" key Return
wait_for 100 sh -c '! xdotool search --onlyvisible --name "^Application Already Running$"' ||
  fail "the dialog did not go away"
kill -0 "$pid" || fail "the running instance ended"
visible_main >/dev/null || fail "the main window went away"
echo "second_start: ok"
