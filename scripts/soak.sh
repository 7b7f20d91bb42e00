#!/usr/bin/env bash
# Soak run: the station on the simulated board with a real mosquitto and the
# virtual radio module, under mixed traffic for a while, sampling its resident
# memory, descriptors and threads every minute.
#   scripts/soak.sh [minutes]          # default 60
#   SOAK_VALGRIND=1 scripts/soak.sh 10 # the station under valgrind memcheck
# Traffic: a "3015" light-on for a random tag every second, a "3022" label
# write every 10 s, a "5005" search (60 s window) every 5 minutes, key
# presses, and every tag's periodic report every 5 s from the module; lit tags
# go dark after 0.5 s and report it. Growth is reported from the first sample
# after a 2-minute warm-up to the last one. Everything listens on 127.0.0.1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
build=${BUILD_DIR:-$top/build}
# scripts/setup.sh does not install valgrind (only this run needs it).
if [ -n "${SOAK_VALGRIND:-}" ] && ! command -v valgrind >/dev/null 2>&1; then
  echo "soak: SOAK_VALGRIND is set but valgrind is not installed;" >&2
  echo "soak: install it with: sudo apt-get install valgrind" >&2
  exit 2
fi
"$top/scripts/setup.sh" >/dev/null
"$top/scripts/build.sh"
# shellcheck source=scripts/lib/rig.sh
. "$top/scripts/lib/rig.sh"
RIG_BUILD=$build
work=$(mktemp -d /tmp/tagstation-soak-XXXXXX)
rig_init "$work"
cleanup() {
  rig_stop
  [ -n "${SOAK_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
port=$(rig_free_port)
rig_broker_conf "$work/mosquitto.conf" "$port anon"
rig_start_broker broker "$work/mosquitto.conf" "$port" ||
  { echo "soak: mosquitto did not start" >&2; cat "$work/broker.out" >&2; exit 1; }
# The module reads its commands from a fifo this script holds open (read and
# write, so opening it does not wait for the other end).
mkfifo "$work/vradio.ctl"
exec 3<>"$work/vradio.ctl"
RIG_VRADIO_DIR=$work/vradio
RIG_STDIN=$work/vradio.ctl rig_start_vradio vradio --stdin --tags 50 --unit-ms 50 ||
  { echo "soak: vradio did not start" >&2; cat "$work/vradio.out" >&2; exit 1; }
mkdir -p "$work/station/board"
printf 'SN0001' >"$work/station/savedDevSn"
printf 'RAW-soak-password' >"$work/station/mqttRawPassword"
RIG_WORKDIR=$work/station RIG_BOARD_DIR=$work/station/board RIG_MQTT_HOST=127.0.0.1 RIG_MQTT_PORT=$port
rig_station_conf "$work/station.conf"
tz="UTC+$(( ($(date -u +%-H) - 12 + 24) % 24 ))"
runner=()
if [ -n "${SOAK_VALGRIND:-}" ]; then
  runner=(valgrind --leak-check=full --show-leak-kinds=definite,indirect --track-fds=no
    --num-callers=30 --log-file="$work/valgrind.log")
fi
(cd "$work/station" && rig_start station env TAGSTATION_CONFIG="$work/station.conf" TZ="$tz" \
  "${runner[@]}" "$build/tagstation")
for _ in $(seq 300); do grep -q mqtt_utils_connected "$work/station.out" 2>/dev/null && break; sleep 0.2; done
grep -q mqtt_utils_connected "$work/station.out" || { echo "soak: station did not connect" >&2; tail -n 30 "$work/station.out" >&2; exit 1; }
# The station process itself (under valgrind, the valgrind process is it).
station_pid=$(cat "$work/station.pid")
rig_start cloud mosquitto_sub -h 127.0.0.1 -p "$port" -q 2 -t 'iot/10045/#' -v
echo "periodic 5000" >&3
topic=iot/10045/SN0001/message/adviceDevice
msg() { # id type data
  printf '{"messageId":"%s","deviceId":"SN0001","timestamp":1,"msg":"{\\"msgType\\":\\"%s\\",\\"data\\":%s}"}' "$1" "$2" "$3"
}
sample() {
  local rss fds thr
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$station_pid/status")
  thr=$(awk '/^Threads/ {print $2}' "/proc/$station_pid/status")
  fds=$(ls "/proc/$station_pid/fd" | wc -l)
  printf '%6s %10s %6s %8s %10s %10s\n' "$1" "$rss" "$fds" "$thr" \
    "$(grep -c adviceDevice/reply "$work/cloud.out" || true)" \
    "$(grep -c 'message/report' "$work/cloud.out" || true)"
  echo "$1 $rss $fds $thr" >>"$work/samples"
}
echo "soak: $minutes min, working folder $work"
printf '%6s %10s %6s %8s %10s %10s\n' minute rss_kb fds threads replies reports
sample 0
start=$(date +%s)
n=0
while [ $(( $(date +%s) - start )) -lt $(( minutes * 60 )) ]; do
  n=$((n + 1))
  sn=$(printf '00A1B2%02X' $(( 0xC3 + RANDOM % 50 )))
  mosquitto_pub -h 127.0.0.1 -p "$port" -q 2 -t "$topic" -m "$(msg "7$(printf '%018d' $n)" 3015 \
    "{\\\"scene\\\":\\\"1\\\",\\\"lights\\\":[{\\\"sn\\\":\\\"$sn\\\"}],\\\"color\\\":\\\"1\\\",\\\"sound\\\":\\\"0\\\",\\\"flash\\\":\\\"1\\\",\\\"flashInterval\\\":\\\"500\\\",\\\"lightDuration\\\":\\\"10\\\"}")"
  [ $((n % 10)) -eq 0 ] && mosquitto_pub -h 127.0.0.1 -p "$port" -q 2 -t "$topic" -m "$(msg "8$(printf '%018d' $n)" 3022 \
    "{\\\"sn\\\":\\\"$sn\\\",\\\"label1\\\":\\\"1\\\",\\\"label2\\\":\\\"2\\\",\\\"label3\\\":\\\"3\\\"}")"
  [ $((n % 300)) -eq 150 ] && mosquitto_pub -h 127.0.0.1 -p "$port" -q 2 -t "$topic" -m "$(msg "9$(printf '%018d' $n)" 5005 '{\"timeout\":60}')"
  [ $((n % 3)) -eq 0 ] && echo "press $sn" >&3
  kill -0 "$station_pid" 2>/dev/null || { echo "soak: the station ended" >&2; tail -n 30 "$work/station.out" >&2; exit 1; }
  elapsed=$(( $(date +%s) - start ))
  if [ $((elapsed / 60)) -gt "$(tail -n 1 "$work/samples" | cut -d' ' -f1)" ]; then sample $((elapsed / 60)); fi
  sleep 1
done
sample "$minutes"
awk -v warm=2 '$1 >= warm && !f {r0=$2; d0=$3; t0=$4; f=1} {r=$2; d=$3; t=$4}
  END {if (f) printf "soak: after warm-up: rss %+d kB (%d -> %d), fds %+d, threads %+d\n", r-r0, r0, r, d-d0, t-t0;
       else print "soak: run shorter than the warm-up; no growth figure"}' "$work/samples"
echo "soak: station log lines: $(wc -l <"$work/station.out"), vradio frames: $(wc -l <"$work/vradio/vradio.log")"
if [ -n "${SOAK_VALGRIND:-}" ]; then
  kill -TERM "$station_pid"
  while kill -0 "$station_pid" 2>/dev/null; do sleep 0.2; done
  echo "soak: valgrind summary:"
  sed -n '/HEAP SUMMARY/,$p' "$work/valgrind.log" | sed 's/^==[0-9]*== //' | head -n 40
  # Memory errors (not leak records) are failures too.
  if grep -qE "Invalid (read|write|free)|uninitialised|Syscall param|Mismatched free" "$work/valgrind.log"; then
    echo "soak: memcheck errors:" >&2
    grep -E -A12 "Invalid (read|write|free)|uninitialised|Syscall param|Mismatched free" \
      "$work/valgrind.log" | sed 's/^==[0-9]*== //' | head -n 80 >&2
    exit 1
  fi
  if grep -q "definitely lost: [1-9]" "$work/valgrind.log"; then
    echo "soak: definite leaks (full report: SOAK_KEEP=1, $work/valgrind.log)" >&2
    grep -A25 "definitely lost in" "$work/valgrind.log" | sed 's/^==[0-9]*== //' | head -n 80 >&2
    exit 1
  fi
fi
