#!/usr/bin/env bash
# Runs a Windows executable under Wine with a private prefix, then removes the prefix.
#
#   tests/env/with_wine.sh [--template DIR] PROGRAM.exe [ARGS...]
#
# Each run gets its own WINEPREFIX in a temporary folder, so runs in parallel never share a
# wineserver or a registry, and nothing lands in the real home. Making a prefix takes Wine
# 5 to 20 s; with --template the first run makes one in DIR (under a lock, again when the
# Wine version changes) and every run starts from a copy of it, which takes about a second.
set -euo pipefail

template=""
if [ "${1:-}" = "--template" ]; then
  template="$2"
  shift 2
fi

wine="${KELVRA_WINE:-/usr/lib/wine/wine64}"
wineserver="$(dirname "$wine")/wineserver"
if [ ! -x "$wine" ]; then
  echo "with_wine: $wine not found (scripts/bootstrap installs wine64)" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-wine-XXXXXX")"
cleanup() {
  # The prefix's wineserver lingers for a few seconds after the program and writes into
  # the prefix as it ends: end it and wait for it first.
  WINEPREFIX="$work/prefix" "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX="$work/prefix" "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

export WINEDEBUG=-all
export WINEARCH=win64
# No window for the prefix's first-run set-up, no offer to install Mono or Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY

if [ -n "$template" ]; then
  mkdir -p "$template"
  version="$("$wine" --version)"
  (
    flock 9
    if [ "$(cat "$template/version" 2>/dev/null)" != "$version" ]; then
      rm -rf "$template/prefix" "$template/version"
      WINEPREFIX="$template/prefix" "$wine" wineboot --init > /dev/null 2>&1
      WINEPREFIX="$template/prefix" "$wineserver" -w
      echo "$version" > "$template/version"
    fi
  ) 9> "$template/lock"
  cp -a "$template/prefix" "$work/prefix"
fi
export WINEPREFIX="$work/prefix"

set +e
"$wine" "$@"
rc=$?
set -e
exit "$rc"
