#!/usr/bin/env bash
# The program's tray menu as a desktop reads it over D-Bus: after start-up it shows the
# eleven entries with the labels and enabled states of a first start (no wizard completed),
# and choosing "Quit" ends the program with status 0. Run under tests/env/with_display.sh
# with the program's path.
set -euo pipefail

program="$1"
log="$XDG_RUNTIME_DIR/program.log"
test_name=tray_menu
fail_log="$log"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

menu_path=/org/ayatana/NotificationItem/tolva_tray/Menu

# The bus names of the program's connections (their process id matches), one a line: the
# toolkit's accessibility bridge has a connection of its own beside the one the tray is on.
bus_names() {
  local names found=1
  names="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'")" || return 1
  for n in $names; do
    local owner
    owner="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -n1)" || continue
    if [ "$owner" = "$pid" ]; then
      echo "$n"
      found=0
    fi
  done
  return $found
}

# One line per entry: "label|enabled" for items, "-" for separators, then "#id" of "Quit".
read_menu() {
  gdbus call --session --dest "$1" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label","enabled","type"]' | python3 -c '
import re, sys
text = sys.stdin.read()
quit_id = None
for m in re.finditer(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", text):
    ident, props = m.group(1), m.group(2)
    if "<'"'"'separator'"'"'>" in props:
        print("-")
        continue
    label = re.search(r"'"'"'label'"'"': <'"'"'([^'"'"']*)'"'"'>", props)
    label = label.group(1) if label else ""
    enabled = "false" if "'"'"'enabled'"'"': <false>" in props else "true"
    print(f"{label}|{enabled}")
    if label == "Quit":
        quit_id = ident
print(f"#{quit_id}")
'
}

"$program" >"$log" 2>&1 &
pid=$!

expected="Show Pill|true
-
Start Dictation|false
Open Scratchpad|false
Start Meeting Recording|false
Start Subtitles|false
-
Settings|false
Show Dashboard|false
-
Quit|true"

name=""
menu=""
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || fail "the program ended during start-up"
  for name in $(bus_names || true); do
    menu="$(read_menu "$name" 2>/dev/null || true)"
    [ "$(printf '%s\n' "$menu" | grep -v '^#')" = "$expected" ] && break 2
  done
  sleep 0.1
done
got="$(printf '%s\n' "$menu" | grep -v '^#' || true)"
[ "$got" = "$expected" ] || fail "the tray menu reads
$got
instead of
$expected"
grep -q '\[MEMORY\] post-startup — mi_collect' "$log" || fail "no memory collection after start-up"

quit_id="$(printf '%s\n' "$menu" | sed -n 's/^#//p')"
gdbus call --session --dest "$name" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<"">' 0 >/dev/null
expect_end "Quit"
grep -q 'Tray Quit clicked' "$log" || fail "the quit was not logged"
echo "tray_menu: ok"
