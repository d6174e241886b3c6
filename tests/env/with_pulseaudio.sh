#!/usr/bin/env bash
# Runs a command against a private PulseAudio server, then stops the server and checks that
# none of its processes is left.
#
#   tests/env/with_pulseaudio.sh COMMAND [ARGS...]
#
# The server has its own configuration (-n -F), its socket, state and cookie in a temporary
# folder that is also HOME, and no connection to any other server. It offers:
#   - a sink kelvra_speakers ("Speakers", 48 kHz stereo), the default sink;
#   - a virtual microphone kelvra_mic ("VirtualMic"): a remap source over the monitor of
#     the sink kelvra_mic_feed (16 kHz mono), the default source; what is played to
#     kelvra_mic_feed is what the microphone hears;
#   - a second microphone kelvra_sine ("SineMic"), a 440 Hz sine source.
# The command sees PULSE_SERVER and KELVRA_TEST_TMP (a scratch folder).
set -euo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-pulse-XXXXXX")"
mkdir -p "$work/home" "$work/runtime" "$work/state" "$work/config" "$work/scratch"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
export PULSE_RUNTIME_PATH="$work/runtime" PULSE_STATE_PATH="$work/state" PULSE_CONFIG_PATH="$work/config"
export PULSE_SERVER="unix:$work/native" KELVRA_TEST_TMP="$work/scratch"
unset PULSE_SINK PULSE_SOURCE

cat > "$work/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/native
load-module module-null-sink sink_name=kelvra_speakers rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=kelvra_mic_feed rate=16000 channels=1 sink_properties=device.description=MicFeed
load-module module-remap-source source_name=kelvra_mic master=kelvra_mic_feed.monitor source_properties=device.description=VirtualMic
load-module module-sine-source source_name=kelvra_sine rate=16000 frequency=440
update-source-proplist kelvra_sine device.description=SineMic
set-default-sink kelvra_speakers
set-default-source kelvra_mic
PA

pids=()
cleanup() {
  set +e
  PULSE_SERVER="unix:$work/native" timeout 5 pactl exit > /dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$p" 2> /dev/null
    wait "$p" 2> /dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

pulseaudio --daemonize=no -n -F "$work/default.pa" --exit-idle-time=-1 --use-pid-file=no \
  --log-target=file:"$work/pulse.log" --log-level=info > "$work/pulse.out" 2>&1 &
server=$!
pids+=("$server")
ready=0
for _ in $(seq 100); do
  if [ -S "$work/native" ] && pactl info > /dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "with_pulseaudio: the server did not start" >&2
  cat "$work/pulse.out" "$work/pulse.log" >&2 || true
  exit 1
fi

# A null sink delivers its first block late (up to 2 s) to the first reader of its monitor;
# a reader kept open from the start makes later readers see data at once.
for monitor in kelvra_mic_feed.monitor kelvra_speakers.monitor; do
  parec --latency-msec=10 -d "$monitor" > /dev/null 2>&1 &
  pids+=("$!")
done
sleep 2

set +e
"$@"
rc=$?
set -e

cleanup
trap - EXIT
if kill -0 "$server" 2> /dev/null; then
  echo "with_pulseaudio: the server is still running" >&2
  exit 1
fi
exit "$rc"
