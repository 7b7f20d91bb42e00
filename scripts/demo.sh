#!/usr/bin/env bash
# Runs the station on the simulated board in a fresh working directory, with
# the reachability probe on loopback, and shows what it does: the start-up
# log, a console command, the board commands it issued and the files it
# keeps. Then it stops the station.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
work=$(mktemp -d /tmp/tagstation-demo-XXXXXX)
station=""
cleanup() {
  if [ -n "$station" ] && kill -0 "$station" 2>/dev/null; then
    kill "$station" 2>/dev/null || true
    wait "$station" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/board" "$work/root"
cat >"$work/tagstation.conf" <<CONF
# The demo station: simulated board, loopback only.
workdir = $work/root
board = sim
board_sim_dir = $work/board
probe_hosts = 127.0.0.1 127.0.0.1
uart_send = $work/no-ttyS0
uart_recv_data = $work/no-ttyS4
uart_recv_back = $work/no-ttysWK0
mqtt_host = 127.0.0.1
mqtt_port = 1
device_service_url = https://127.0.0.1:1/device/modifyRegisterInfo
CONF
printf 'DEMO0001' >"$work/root/savedDevSn"
printf 'demo-password' >"$work/root/mqttRawPassword"
printf 'enable' >"$work/root/LightEnable"

# Local noon, so the nightly reboot at 00:00:10 is hours away.
offset=$(( 12 - 10#$(date -u +%H) ))
if [ "$offset" -ge 0 ]; then tz="UTC-$offset"; else tz="UTC+$(( -offset ))"; fi

echo "demo: working directory $work/root, simulated board $work/board, TZ=$tz"
echo "demo: --- station output ---"
# The console gets "help" once the station is up, then end of input (the
# station carries on without reading further).
( sleep 2; printf 'help\n'; sleep 1 ) |
  TAGSTATION_CONFIG="$work/tagstation.conf" TZ="$tz" "$build/tagstation" >"$work/station.out" 2>&1 &
station=$!
sleep 5
kill "$station" 2>/dev/null || true
wait "$station" 2>/dev/null || true
station=""
# No radio module is attached in this demo: the radio threads report the
# missing serial lines every 100 ms; those lines are counted, not shown.
noise='seclect error|receive_ack, failed|uart_open FATAL'
grep -a -v -E "$noise" "$work/station.out" | head -60
echo "demo: ($(grep -a -c -E "$noise" "$work/station.out") lines about the missing serial lines left out)"
echo "demo: --- board commands recorded in board.log (first 16 lines) ---"
head -16 "$work/board/board.log"
echo "demo: ... $(grep -c 'gpio112/value' "$work/board/board.log") watchdog feed commands in all"
echo "demo: --- simulated GPIO lines ---"
for line in "$work"/board/gpio/gpio*; do
  printf '  %s: direction %s, value %s\n' "$(basename "$line")" \
    "$(cat "$line/direction")" "$(cat "$line/value")"
done
echo "demo: --- files in the working directory ---"
ls -l "$work/root"
printf 'demo: startUpTime holds %s, logTime holds %s\n' \
  "$(cat "$work/root/startUpTime")" "$(cat "$work/root/logTime")"
echo "demo: done (a simulated reboot would have ended the station with exit status 42)"
