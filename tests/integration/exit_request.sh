#!/usr/bin/env bash
# How the program ends for real. The desktop session asks it to quit (SIGTERM, the shell's
# exit request): it runs the exit request's clean-up, saves the window geometry and ends with
# status 0. The user quits from the tray: the quit's shutdown sequence, status 0. Both times
# nothing of it is left running (the web view's helper processes included).
# Run under tests/env/with_display.sh with the program's path.
set -euo pipefail

program="$1"
test_name=exit_request
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

export LOCALAPPDATA="$XDG_RUNTIME_DIR/local"
mkdir -p "$LOCALAPPDATA"
data="$LOCALAPPDATA/com.nuvrel.kelvra"
log="$data/logs/nuvrel-kelvra.log"
fail_log="$log"

# Every process below the one given, depth first.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}

# The bus name of the program's connection (its process id matches).
bus_name() {
  local n owner
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
    owner="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -n1)" || continue
    if [ "$owner" = "$pid" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

# Starts the program and waits until its main page has loaded (the hidden windows' pages
# wait for their first show).
start() {
  rm -f "$log"
  "$program" >"$XDG_RUNTIME_DIR/program.log" 2>&1 &
  pid=$!
  main_page() { [ -f "$log" ] && grep -qE 'window main: page loaded' "$log"; }
  wait_for 600 main_page || fail "the program's main page did not load"
  kill -0 "$pid" || fail "the program ended during start-up"
  helpers="$(descendants "$pid")"
  [ -n "$helpers" ] || fail "no web-view helper processes were found"
}

# Waits for the program's end: status 0, and none of its processes left.
expect_clean_end() {
  local how="$1"
  expect_end "$how"
  left() {
    local p
    for p in $helpers; do kill -0 "$p" 2>/dev/null && return 0; done
    return 1
  }
  for _ in $(seq 100); do left || break; sleep 0.1; done
  if left; then fail "processes left after $how: $(ps -o pid=,comm= -p "$(echo $helpers | tr ' ' ,)" || true)"; fi
}

# Each line, in this order, in the log.
expect_lines_in_order() {
  local at=0 line n
  for line in "$@"; do
    n="$(grep -nF -- "$line" "$log" | cut -d: -f1 | awk -v at="$at" '$1 > at { print; exit }')"
    [ -n "$n" ] || fail "the log lacks \"$line\" after line $at"
    at="$n"
  done
}

# 1. The desktop session's quit request.
start
kill -TERM "$pid"
expect_clean_end "the desktop's quit request"
expect_lines_in_order \
  "[MAIN] ExitRequested event received. Cleaning up resources..." \
  "[MAIN] Waiting for any pending model loads (ExitRequested)..." \
  "[MAIN] Lock acquired." \
  "[MAIN-EXIT] Cleanup complete." \
  "[MAIN] Window state persisted to disk"
[ -f "$data/window-state.json" ] || fail "the window geometry was not saved"

# 2. The user's quit, from the tray menu.
start
menu_path=/org/ayatana/NotificationItem/tolva_tray/Menu
name=""
quit_id=""
for _ in $(seq 300); do
  [ -n "$name" ] || name="$(bus_name || true)"
  if [ -n "$name" ]; then
    quit_id="$(gdbus call --session --dest "$name" --object-path "$menu_path" \
      --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]' 2>/dev/null |
      grep -oE "\(([0-9]+), \{'label': <'Quit'>\}" | grep -oE '[0-9]+' | head -n1 || true)"
    [ -n "$quit_id" ] && break
  fi
  sleep 0.1
done
[ -n "$quit_id" ] || fail "the tray menu's Quit was not found"
gdbus call --session --dest "$name" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<"">' 0 >/dev/null
expect_clean_end "the tray's Quit"
expect_lines_in_order \
  "[SHUTDOWN] Starting application shutdown sequence..." \
  "[SHUTDOWN] Attempting to acquire model loading lock..." \
  "[SHUTDOWN] Signaling stop to processing threads..." \
  "[SHUTDOWN] Allowing brief cleanup delay..." \
  "[SHUTDOWN] Cleanup complete." \
  "[MAIN] Window state persisted to disk"
echo "exit_request: ok"
