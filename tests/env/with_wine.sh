#!/usr/bin/env bash
# Runs a Windows executable under Wine with a private prefix, then removes the prefix.
#
#   tests/env/with_wine.sh [--template DIR] PROGRAM.exe [ARGS...]
#
# Each run gets its own WINEPREFIX in a temporary folder, so runs in parallel never share a
# wineserver or a registry, and nothing lands in the real home. Making a prefix takes Wine
# 5 to 20 s; with --template the first run makes one in DIR (under a lock, again when the
# Wine version changes) and every run starts from a copy of it, which takes about a second.
# The copy links the system folder's files rather than copying them: they are over 600 MB
# of the prefix, the programs only read them, and a copy each for a suite's runs in
# parallel came to more than 10 GB of the temporary folder.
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
  # Wine refreshes a prefix's system folder in place when its wine.inf is newer than the
  # prefix; with that folder linked, the refresh would write into the template under the
  # other runs, so a newer wine.inf makes a new template instead.
  inf="$(dirname "$wine")/../../share/wine/wine.inf"
  version="$("$wine" --version) $(stat -c %Y "$inf" 2>/dev/null || echo unknown)"
  (
    flock 9
    if [ "$(cat "$template/version" 2>/dev/null)" != "$version" ]; then
      rm -rf "$template/prefix" "$template/version"
      WINEPREFIX="$template/prefix" "$wine" wineboot --init > /dev/null 2>&1
      WINEPREFIX="$template/prefix" "$wineserver" -w
      echo "$version" > "$template/version"
    fi
  ) 9> "$template/lock"
  system=drive_c/windows/system32
  mkdir "$work/prefix"
  tar -C "$template/prefix" --exclude="./$system" -cf - . | tar -C "$work/prefix" -xf -
  # Linking needs one file system; the build folder and the temporary one may be two.
  cp -al "$template/prefix/$system" "$work/prefix/$system" 2>/dev/null ||
    { rm -rf "${work:?}/prefix/$system"; cp -a "$template/prefix/$system" "$work/prefix/$system"; }
fi
export WINEPREFIX="$work/prefix"

set +e
"$wine" "$@"
rc=$?
set -e
exit "$rc"
