#!/usr/bin/env bash
# The program started for real on an empty data root: it keeps running, logs to
# <root>/com.nuvrel.kelvra/logs/ in its line format with the settings, history and pipeline
# loads in that order, has made the hidden toolbar and tooltip windows (their pages wait for
# their first show),
# and hands a second start over to itself; a start beside an instance that does not answer
# ends after telling the user. A command-line run beforehand writes nothing under the root.
# Run under tests/env/with_display.sh with the program's path.
set -euo pipefail

program="$1"
test_name=startup
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

export LOCALAPPDATA="$XDG_RUNTIME_DIR/local"
mkdir -p "$LOCALAPPDATA"
data="$LOCALAPPDATA/com.nuvrel.kelvra"

# Command-line mode: the banner on standard output, nothing on disk.
mkdir -p "$XDG_RUNTIME_DIR/watched"
out="$("$program" watch "$XDG_RUNTIME_DIR/watched")"
for line in "Recursive: false" "Scan Existing: false" "Stabilization: 30s"; do
  grep -qF "$line" <<<"$out" || fail "the watch banner lacks \"$line\": $out"
done
[ -z "$(ls -A "$LOCALAPPDATA")" ] || fail "a command-line run wrote under the data root: $(ls -A "$LOCALAPPDATA")"

"$program" >"$XDG_RUNTIME_DIR/primary.log" 2>&1 &
pid=$!
toolbar() { xdotool search --name '^Nuvrel Kelvra Toolbar$'; }
wait_for 600 toolbar || { cat "$XDG_RUNTIME_DIR/primary.log" >&2; fail "no toolbar window"; }
wait_for 600 xdotool search --onlyvisible --name '^Nuvrel Kelvra$' || fail "the main window did not appear"
kill -0 "$pid" || fail "the program ended"

log="$data/logs/nuvrel-kelvra.log"
[ -f "$log" ] || fail "no log file at $log: $(ls -R "$data")"
bad="$(grep -Ev '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[nuvrel_kelvra[a-z_:]*\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] ' "$log" | head -n3 || true)"
[ -z "$bad" ] || fail "log lines not in the line format: $bad"
order="$(grep -nE '\[Persistence\] No settings file|\[History\] No history file|\[PipelineStore\] No pipelines.json found' "$log" | cut -d: -f1 | tr '\n' ' ')"
read -r s h p <<<"$order" || true
[ -n "${p:-}" ] && [ "$s" -lt "$h" ] && [ "$h" -lt "$p" ] || { cat "$log" >&2; fail "settings, history and pipelines not loaded in that order"; }
[ -f "$data/pipelines.json" ] || fail "pipelines.json was not written"
# The main window's page loads; the hidden windows' pages wait for their first show, which
# never comes on a first run (the toolbar waits for the first-run wizard).
main_page() { grep -qE 'window main: page loaded' "$log"; }
wait_for 600 main_page || { cat "$log" >&2; fail "the main page did not load"; }
sleep 2
! grep -E 'window (toolbar|tooltip): page loaded' "$log" || fail "a hidden window loaded its page before its first show"

# The second start claims the guard before it logs or builds a window: it says what it did on
# standard error only and never writes to the running instance's log file.
second_start
grep -q "another instance runs; it was handed this start" "$XDG_RUNTIME_DIR/second.log" ||
  fail "the second start did not hand over: $(cat "$XDG_RUNTIME_DIR/second.log")"
starts="$(grep -c 'nuvrel-kelvra starting' "$log" || true)"
[ "$starts" -eq 1 ] || { cat "$log" >&2; fail "the second start wrote into the running instance's log ($starts starts)"; }
grep -q "another instance runs" "$log" && fail "the second start's line is in the running instance's log"
kill -0 "$pid" || fail "the running instance ended"

# A running instance that holds the guard but does not answer (stopped here): a later start
# tells the user and ends instead of running beside it on the same files.
dialog() { xdotool search --onlyvisible --name '^Application Already Running$'; }
# The running instance's own dialog for the second start goes first.
wait_for 200 dialog || fail "the running instance showed no dialog for the second start"
xdotool windowfocus --sync "$(first dialog)" key Return
wait_for 100 sh -c '! xdotool search --onlyvisible --name "^Application Already Running$"' ||
  fail "the running instance's dialog did not go away"
kill -STOP "$pid"
lines_before="$(wc -l <"$log")"
"$program" >"$XDG_RUNTIME_DIR/unanswered.log" 2>&1 &
late=$!
wait_for 300 dialog || { kill -CONT "$pid"; kill "$late" 2>/dev/null; fail "no dialog for an instance that does not answer"; }
box="$(first dialog)" || { kill -CONT "$pid"; fail "the dialog went away"; }
xdotool windowfocus --sync "$box" key Return
ended() { ! kill -0 "$late" 2>/dev/null; }
wait_for 150 ended || { kill -CONT "$pid"; kill "$late"; fail "the start did not end when its dialog was dismissed"; }
rc=0
wait "$late" || rc=$?
lines_after="$(wc -l <"$log")"
kill -CONT "$pid"
[ "$rc" -eq 1 ] || fail "a start beside an instance that does not answer ended with $rc"
grep -q "Nuvrel Kelvra is already running." "$XDG_RUNTIME_DIR/unanswered.log" ||
  fail "nothing said on standard error: $(cat "$XDG_RUNTIME_DIR/unanswered.log")"
[ "$lines_after" -eq "$lines_before" ] || fail "the start beside a silent instance wrote to its log"
kill -0 "$pid" || fail "the running instance ended"
echo "startup: ok"
