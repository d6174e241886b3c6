#!/usr/bin/env bash
# A new user's first session, with the steps a user takes and nothing else: the program started
# on an empty data folder (no model installer run: the program lays out its built-in model
# itself), the onboarding
# finished by clicks on its window, dictation started and stopped by the global shortcut into
# another program's text field while festival's speech plays into the microphone, a meeting
# started from the tray (the performance setup it asks for done on its page) with speech on
# both sides and stopped from the tray, both sessions in the history, and the tray's Quit.
# Run under tests/env/with_display.sh, tests/env/with_pulseaudio.sh and
# tests/env/with_window_manager.sh with the program and the text field program
# (kelvra_journey_entry).
set -euo pipefail

program="$1"
entry_program="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
test_name=journey
work="$KELVRA_TEST_TMP/journey"
mkdir -p "$work"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"
data="$XDG_DATA_HOME/com.nuvrel.kelvra"
fail_log="$data/logs/nuvrel-kelvra.log"
source "$here/../integration/lib.sh"
# The system's Python: a Python of the user's own on PATH may start slowly (version shims).
python="$(command -v /usr/bin/python3 || command -v python3)"

entry_pid=""
stop_entry() {
  if [ -n "$entry_pid" ] && kill -0 "$entry_pid" 2>/dev/null; then
    kill "$entry_pid" 2>/dev/null || true
    wait "$entry_pid" 2>/dev/null || true
  fi
}
trap 'stop_entry; cleanup' EXIT

step() { echo "journey: [$(date +%T)] $*"; }

# Polls until the command succeeds, for up to $1 seconds of the clock (each try may take a
# while on a busy machine).
within() {
  local until=$((SECONDS + $1))
  shift
  while :; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}

# ---- what the user sees and does ----

main_window() { xdotool search --onlyvisible --name '^Nuvrel Kelvra$'; }

# Whether the point ($1, $2) lies in the window $3 on screen.
inside() {
  # shellcheck disable=SC2034  # set by the eval below: kept out of the caller's X and Y
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$3" 2>/dev/null)" || return 1
  [ -n "${WIDTH:-}" ] && [ "$1" -ge "$X" ] && [ "$1" -lt $((X + WIDTH)) ] && [ "$2" -ge "$Y" ] && [ "$2" -lt $((Y + HEIGHT)) ]
}

# Brings the main window to the front and clicks its primary button, found by its colour on
# the screen within the window. The pill floats over every window and has a primary button
# of its own: what lies under it is not the main window's. Fails when the window shows not
# exactly one.
click_primary_button() {
  local what="$1" win spots="" pill
  win="$(first main_window)" || fail "the main window is not on screen for $what"
  pill="$(xdotool search --onlyvisible --name '^Nuvrel Kelvra Toolbar$' 2>/dev/null | head -n1 || true)"
  xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
  one_button() {
    local x y
    spots=""
    while read -r x y; do
      inside "$x" "$y" "$win" || continue
      [ -n "$pill" ] && inside "$x" "$y" "$pill" && continue
      spots+="$x $y"$'\n'
    done < <(import -window root -depth 8 ppm:- | "$python" "$here/primary_button.py")
    [ "$(printf '%s' "$spots" | grep -c .)" -eq 1 ]
  }
  within 30 one_button ||
    { import -window root "$PWD/journey-screen.png" || true; fail "no single primary button for $what (found: ${spots:-none}); the screen is in $PWD/journey-screen.png"; }
  read -r x y <<<"$spots"
  xdotool mousemove --sync "$x" "$y" click 1
}

# The words of the text, lower case, one a line.
words_of() { tr '[:upper:]' '[:lower:]' <<<"$1" | tr -c "a-z0-9'\n" ' ' | tr ' ' '\n' | grep . || true; }

# How many of the words ($2...) the text ($1) holds.
words_found() {
  local text="$1" n=0
  shift
  local all
  all="$(words_of "$text")"
  for w in "$@"; do grep -qx "$w" <<<"$all" && n=$((n + 1)); done
  echo "$n"
}

# festival's speech of a sentence as a WAV file.
speak() {
  local out="$work/$1.wav"
  printf '%s\n' "$2" | text2wave -eval '(voice_cmu_us_slt_arctic_hts)' -o "$out" >/dev/null 2>&1 ||
    fail "festival with the cmu_us_slt_arctic_hts voice is needed (scripts/bootstrap test)"
  echo "$out"
}

# Plays a WAV file to a sink of the private sound server: kelvra_mic_feed is what the
# microphone hears, kelvra_speakers what the computer plays.
play() { paplay --device="$2" "$1" || fail "paplay to $2 failed"; }

# ---- the tray, as a desktop's tray host reads and clicks it over D-Bus ----

menu_path=/org/ayatana/NotificationItem/tolva_tray/Menu
bus_name() {
  local names n owner
  names="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'")" || return 1
  for n in $names; do
    owner="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -n1)" || continue
    if [ "$owner" = "$pid" ]; then echo "$n"; return 0; fi
  done
  return 1
}
# One line per item: "id|label|enabled".
tray_items() {
  gdbus call --session --dest "$tray" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label","enabled","type"]' | "$python" -c '
import re, sys
for m in re.finditer(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", sys.stdin.read()):
    ident, props = m.group(1), m.group(2)
    label = re.search(r"'"'"'label'"'"': <'"'"'([^'"'"']*)'"'"'>", props)
    if not label:
        continue
    enabled = "false" if "'"'"'enabled'"'"': <false>" in props else "true"
    print(f"{ident}|{label.group(1)}|{enabled}")
'
}
# Waits until the tray shows the item enabled, then clicks it.
tray_click() {
  local label="$1" id=""
  for _ in $(seq 300); do
    id="$(tray_items 2>/dev/null | awk -F'|' -v l="$label" '$2 == l && $3 == "true" { print $1; exit }')"
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || fail "the tray has no enabled \"$label\": $(tray_items 2>/dev/null | tr '\n' ' ')"
  gdbus call --session --dest "$tray" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<"">' 0 >/dev/null
}
tray_shows() { tray_items 2>/dev/null | cut -d'|' -f2 | grep -qxF "$1"; }

# ---- the history file ----

# The items of history.json of a type, as "text" lines.
history_texts() {
  "$python" - "$data/history.json" "$1" <<'PY'
import json, sys
try:
    items = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(0)
for item in items if isinstance(items, list) else []:
    if item.get("type") == sys.argv[2]:
        print(" ".join(str(item.get("text", "")).split()))
PY
}

# ======== the journey ========

dictated="please send me the report by friday. we need more coffee in the kitchen."
dictated_words=(send report friday coffee kitchen)
near="the meeting starts at ten thirty"
near_words=(meeting starts ten thirty)
far="the weather is nice today"
far_words=(weather nice today)
dictated_wav="$(speak dictated "$dictated")"
near_wav="$(speak near "$near")"
far_wav="$(speak far "$far")"

step "the program started on an empty data folder"
"$program" >"$work/program.out" 2>&1 &
pid=$!
within 90 main_window || fail "the main window did not appear"
page_loaded() { grep -q 'window main: page loaded' "$fail_log"; }
within 90 page_loaded || fail "the main page did not load"

step "the onboarding finished by clicks: Next, Next, Finish"
for button in Next Next Finish; do
  before="$(import -window root -depth 8 ppm:- | md5sum)"
  click_primary_button "the onboarding's $button"
  # The page moves on: the next step (or the dashboard) replaces this one.
  changed() { [ "$(import -window root -depth 8 ppm:- | md5sum)" != "$before" ]; }
  within 20 changed || fail "the onboarding's $button did nothing"
  sleep 0.5
done
settings_done() { grep -q '"first_run_completed": *true' "$data/settings.json"; }
within 20 settings_done || fail "the onboarding was not completed: $(cat "$data/settings.json" 2>/dev/null)"

tray=""
find_tray() { tray="$(bus_name)"; [ -n "$tray" ]; }
within 30 find_tray || fail "the program's tray is not on the session bus"
within 30 tray_shows "Start Dictation" || fail "the tray did not change after the onboarding"
# Finishing the onboarding loads the language's model; the user waits for it as the Models
# view shows it loading (on a slow machine it takes a few seconds).
model_loaded() { grep -q '\[STARTUP\] Model loaded successfully' "$fail_log"; }
within 60 model_loaded || fail "finishing the onboarding loaded no model"

step "dictation by the global shortcut into another program's text field"
typed_file="$work/typed.txt"
: >"$typed_file"
"$entry_program" "$typed_file" >"$work/entry.out" 2>&1 &
entry_pid=$!
entry_ready() { grep -q ready "$work/entry.out"; }
within 30 entry_ready || fail "the text field program did not start"
entry_win="$(first xdotool search --onlyvisible --name '^kelvra journey entry$')" || fail "no text field window"
xdotool windowactivate --sync "$entry_win" >/dev/null 2>&1 || true
# A click into the field, as a user does before dictating.
eval "$(xdotool getwindowgeometry --shell "$entry_win")"
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 0.5
[ "$(xdotool getwindowfocus)" = "$entry_win" ] || fail "the text field window does not have the focus"

# Four of the five content words: the engine may miss one.
enough_words() { [ "$(words_found "$1" "${dictated_words[@]}")" -ge 4 ]; }
xdotool key ctrl+shift+space
within 20 tray_shows "Stop Dictation" || fail "the shortcut did not start dictation"
sleep 1
play "$dictated_wav" kelvra_mic_feed
typed_enough() { enough_words "$(cat "$typed_file")"; }
within 15 typed_enough || true
xdotool key ctrl+shift+space
within 20 tray_shows "Start Dictation" || fail "the shortcut did not stop dictation"
# The stop's last words are typed after it; on a busy machine that takes a few seconds.
within 20 typed_enough || true
typed="$(cat "$typed_file")"
step "typed: $typed"
enough_words "$typed" ||
  fail "the text field holds \"$typed\": too few of the content words ${dictated_words[*]} of \"$dictated\""
dictation_saved() { enough_words "$(history_texts dictation)"; }
within 20 dictation_saved || fail "the history holds no dictation with the words: $(cat "$data/history.json" 2>/dev/null)"
stop_entry

step "a meeting from the tray, after the performance setup it asks for"
tray_click "Start Meeting Recording"
# The main window comes up on the performance setup; its primary button goes on to the meeting.
within 30 main_window || fail "the tray's meeting did not show the main window"
sleep 1
click_primary_button "the performance setup's \"Continue to the meeting\""
within 60 tray_shows "Stop Meeting Recording" || fail "the meeting did not start after the performance setup"
performance_done() { grep -q '"has_completed_performance_setup": *true' "$data/settings.json"; }
performance_done || fail "the performance setup was not stored: $(cat "$data/settings.json")"
sleep 1
play "$near_wav" kelvra_mic_feed
sleep 1
# What the computer plays: the microphone does not hear it, so its words come from the
# meeting's capture of the other side.
play "$far_wav" kelvra_speakers
sleep 3
tray_click "Stop Meeting Recording"
within 30 tray_shows "Start Meeting Recording" || fail "the tray did not stop the meeting"

step "the history holds the dictation and the meeting"
meeting_saved() {
  local text
  text="$(history_texts meeting)"
  [ "$(words_found "$text" "${near_words[@]}")" -ge 3 ] && [ "$(words_found "$text" "${far_words[@]}")" -ge 2 ]
}
within 60 meeting_saved || fail "the history holds no meeting with both sides' words: $(cat "$data/history.json" 2>/dev/null)"
dictation_saved || fail "the dictation is gone from the history: $(cat "$data/history.json")"
step "meeting: $(history_texts meeting)"

step "the tray's Quit"
tray_click "Quit"
expect_end "the tray's Quit"

echo "journey: ok"
