#!/usr/bin/env bash
# The model installer's command line: --help says where it installs and installs nothing, an
# unknown option is refused before anything is written, and a plain run installs into the data
# folder it names.
set -euo pipefail
tool="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data"

help="$("$tool" --help)"
grep -q "^Usage: kelvra-install-default-model" <<<"$help"
grep -qF "$home/data/" <<<"$help" || { echo "help does not name the models folder: $help"; exit 1; }
if [ -n "$(find "$home" -mindepth 1 -print -quit)" ]; then echo "--help wrote files"; find "$home"; exit 1; fi

set +e
"$tool" --bogus 2>"$home/err"
rc=$?
set -e
[ "$rc" -eq 2 ] || { echo "unknown option exit code $rc"; exit 1; }
grep -q "unknown option '--bogus'" "$home/err"
rm "$home/err"
if [ -n "$(find "$home" -mindepth 1 -print -quit)" ]; then echo "an unknown option wrote files"; find "$home"; exit 1; fi

installed="$("$tool")"
case "$installed" in "$home/data/"*) ;; *) echo "installed outside the data folder: $installed"; exit 1 ;; esac
[ -e "$installed" ]
echo "ok"
