#!/usr/bin/env bash
# Runs a Windows executable under Wine with a private prefix, then removes the prefix.
#
#   tests/env/with_wine.sh PROGRAM.exe [ARGS...]
#
# Each run gets its own WINEPREFIX in a temporary folder, so runs in parallel never share a
# wineserver or a registry, and nothing lands in the real home.
set -euo pipefail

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

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEARCH=win64
# No window for the prefix's first-run set-up, no offer to install Mono or Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY

set +e
"$wine" "$@"
rc=$?
set -e
exit "$rc"
