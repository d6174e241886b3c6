# shellcheck shell=bash
# Shared by the scripts that start the program for real. Source it after `set -euo pipefail`
# with the script's name in $test_name and the program's path in $program. Put the process id
# of the program started in the background in $pid: it is stopped when the script ends. When
# $fail_log names a file, a failure shows its last lines.

pid=""
fail() {
  echo "$test_name: $*" >&2
  if [ -n "${fail_log:-}" ] && [ -f "$fail_log" ]; then tail -n 40 "$fail_log" >&2; fi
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

# Waits up to 30 s for the program to end after what $1 names; it must end with status 0.
expect_end() {
  local how="$1" rc
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "$how did not end the program"
  set +e
  wait "$pid"
  rc=$?
  set -e
  pid=""
  [ "$rc" -eq 0 ] || fail "the program ended with status $rc after $how"
}

# Starts the program again while it runs: the second start must end by itself with status 0.
second_start() {
  local rc=0
  timeout 60 "$program" >"$XDG_RUNTIME_DIR/second.log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { cat "$XDG_RUNTIME_DIR/second.log" >&2; fail "the second start ended with $rc"; }
}
