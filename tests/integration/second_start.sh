#!/usr/bin/env bash
# A second start of the program while it runs: the running instance brings its main window
# forward and shows "Application Already Running"; the second start ends at once. Run under tests/env/with_display.sh with the program's path.
set -euo pipefail

program="$1"
test_name=second_start
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
visible_main() { xdotool search --onlyvisible --name '^Nuvrel Kelvra$'; }
dialog() { xdotool search --onlyvisible --name '^Application Already Running$'; }

"$program" >"$XDG_RUNTIME_DIR/primary.log" 2>&1 &
pid=$!
wait_for 600 visible_main || { cat "$XDG_RUNTIME_DIR/primary.log" >&2; fail "the main window did not appear"; }
main="$(first visible_main)" || fail "the main window could not be found"

# Hidden behind the program's back, as a desktop may unmap it.
xdotool windowunmap --sync "$main"
visible_main && fail "the main window is still visible"

second_start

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
