#!/usr/bin/env bash
# Runs a command with a private session bus and a Secret Service on it (gnome-keyring-daemon,
# its login keyring created and unlocked with a test password), then stops both.
#
#   tests/env/with_secret_service.sh COMMAND [ARGS...]
#
# HOME and the XDG folders point into a temporary folder for the run, so the keyring file
# lands there; the daemon ends with the bus (dbus-run-session).
set -euo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-secrets-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
unset GNOME_KEYRING_CONTROL

set +e
dbus-run-session -- bash -c '
  set -e
  eval "$(printf "kelvra-test" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec "$@"' kelvra-secrets "$@"
rc=$?
set -e
exit "$rc"
