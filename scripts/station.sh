#!/usr/bin/env bash
# A whole station on this machine to develop a cloud against, as the demo
# makes it but without its scripted session: on 127.0.0.1 only, Debian's
# mosquitto with the station's listener (sign-in checked by tools/mosq_auth)
# and an anonymous one for the cloud side, the HTTPS device-service double,
# the virtual radio module with a dozen virtual tags, and the station on the
# simulated board. It prints the broker's address, the cloud topics and
# ready mosquitto_pub/mosquitto_sub lines, then keeps the station running as
# systemd would: when the station ends (a simulated reboot on "1005", "1014",
# the five-failure rule or the nightly reboot ends it with the simulated
# board's reboot status) it is started again after RestartSec, and each
# restart is counted and printed. Ctrl-C (or SIGTERM) stops everything it
# started.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
helper="$top/tools/demo/demo_session.py"
# shellcheck source=scripts/lib/rig.sh
. "$top/scripts/lib/rig.sh"
RIG_BUILD=$build

# As the packaged unit restarts the station (Restart=always, RestartSec).
unit_restart_sec=$(sed -n 's/^RestartSec=\([0-9]\+\)$/\1/p' "$top/packaging/tagstation.service.in")
# The simulated board's reboot: the station exits with this status
# (kSimRebootExitStatus in base/board.h).
sim_reboot_status=$(sed -n 's/^constexpr int kSimRebootExitStatus = \([0-9]\+\);$/\1/p' "$top/base/board.h")
if [ -z "$unit_restart_sec" ] || [ -z "$sim_reboot_status" ]; then
  echo "station: cannot read RestartSec or the simulated reboot status from the sources" >&2
  exit 1
fi

usage() {
  cat <<EOF
usage: $0 [--set KEY=VALUE]... [--dir DIR] [--port N] [--restart-sec N] [--tags N]
  --set KEY=VALUE   a station setting (repeatable), for example
                    --set uplink_buffer=1000 --set mqtt_availability=on
  --dir DIR         put the station's files in DIR (a new or empty folder; kept)
  --port N          the cloud side's broker port (default: a free one)
  --restart-sec N   wait N s before starting the station again after it ended
                    (default ${unit_restart_sec}, the packaged unit's RestartSec)
  --tags N          virtual tags in the module (default 12: 00A1B2C3 ...)
EOF
}

sets=() dir="" cloud_port="" restart_sec=$unit_restart_sec tags=12
while [ $# -gt 0 ]; do
  case "$1" in
    --set)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      [[ "$2" =~ ^[a-z0-9_]+=.*$ ]] || { echo "station: --set wants KEY=VALUE, not '$2'" >&2; exit 2; }
      sets+=("$2"); shift ;;
    --dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; dir=$2; shift ;;
    --port) [ $# -ge 2 ] || { usage >&2; exit 2; }; cloud_port=$2; shift ;;
    --restart-sec) [ $# -ge 2 ] || { usage >&2; exit 2; }; restart_sec=$2; shift ;;
    --tags) [ $# -ge 2 ] || { usage >&2; exit 2; }; tags=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "station: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$restart_sec" "$tags" ${cloud_port:+"$cloud_port"}; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "station: '$n' is not a number" >&2; exit 2; }
done

rig_preflight station "$build" /usr/sbin/mosquitto mosquitto_pub mosquitto_sub openssl python3 curl setsid

own_dir=0
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tagstation-station-XXXXXX")
  own_dir=1
else
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || { echo "station: $dir is not empty; name a new or empty folder" >&2; exit 1; }
  dir=$(cd "$dir" && pwd)
fi
rig_init "$dir"
mkdir -p "$dir/broker" "$dir/devservice" "$dir/vradio" "$dir/board" "$dir/work"

station_pid=""  # the running station (its own process group)
waiter_pid=""   # the wait before a restart
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  [ -z "$waiter_pid" ] || kill -TERM "$waiter_pid" 2>/dev/null || true
  rig_stop
  if [ "$own_dir" = 1 ]; then
    rm -rf "$dir"
  else
    echo "station: files kept in $dir"
  fi
  echo "station: stopped broker, device service, module and station"
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "station: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Throwaway credentials made for this run only; they stay in the folder
# (settings file, broker and device-service arguments), never on the console.
rnd() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
serial=DEMO0001
product=10045
app_key="ak-$(rnd)"
app_secret="as-$(rnd)"
old_password="op-$(rnd)"
raw_password="rp-$(rnd)"
for s in "${sets[@]}"; do
  [ "${s%%=*}" != product_id ] || product=${s#*=}
done

# ---------------------------------------------------------------- broker
RIG_BROKER_LOG=$dir/broker/mosquitto.log
fixed_port=$cloud_port
started=0
for _ in 1 2 3 4 5; do
  station_port=$(rig_free_port)
  [ -n "$fixed_port" ] || cloud_port=$(rig_free_port)
  [ "$station_port" != "$cloud_port" ] || continue
  rig_broker_conf "$dir/broker/mosquitto.conf" \
    "$station_port auth $serial $raw_password $dir/broker/auth.record" "$cloud_port anon"
  if rig_start_broker broker "$dir/broker/mosquitto.conf" "$station_port" "$cloud_port"; then
    started=1
    break
  fi
  kill -KILL -- "-$(cat "$dir/broker.pid")" 2>/dev/null || true
  rm -f "$dir/broker.pid"
  if [ -n "$fixed_port" ] && rig_port_busy "$fixed_port"; then
    echo "station: port $fixed_port on 127.0.0.1 is in use; choose another with --port" >&2
    exit 1
  fi
done
[ "$started" = 1 ] || { echo "station: could not start mosquitto on free loopback ports" >&2; exit 1; }

# ---------------------------------------------------------------- device service
ds="$dir/devservice"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$ds/ca.key" -out "$ds/ca.pem" -days 2 -subj "/CN=tagstation station.sh CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$ds/server.key" -out "$ds/server.csr" -subj "/CN=127.0.0.1"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$ds/server.ext"
  openssl x509 -req -in "$ds/server.csr" -CA "$ds/ca.pem" -CAkey "$ds/ca.key" \
    -CAcreateserial -out "$ds/server.pem" -days 2 -extfile "$ds/server.ext"
} >"$ds/openssl.out" 2>&1 || { echo "station: openssl could not make the test certificates" >&2; exit 1; }
ds_port=""
for _ in 1 2 3; do
  ds_port=$(rig_free_port)
  rm -f "$ds/ready"
  rig_start devservice python3 "$top/tools/devservice/devservice.py" --port "$ds_port" \
    --cert "$ds/server.pem" --key "$ds/server.key" --app-key "$app_key" \
    --app-secret "$app_secret" --serial "$serial" --old-password "$old_password" \
    --password "$raw_password" --record "$ds/requests" --ready "$ds/ready" || exit 1
  for _ in $(seq 100); do
    { [ -e "$ds/ready" ] || ! rig_alive devservice; } && break
    sleep 0.05
  done
  [ -e "$ds/ready" ] && rig_alive devservice && break
  kill -KILL -- "-$(cat "$dir/devservice.pid")" 2>/dev/null || true
  rm -f "$dir/devservice.pid"
  ds_port=""
done
[ -n "$ds_port" ] || { echo "station: the device-service double did not start" >&2; exit 1; }

# ---------------------------------------------------------------- module
RIG_VRADIO_DIR=$dir/vradio
rig_start_vradio vradio --tags "$tags" --events back --unit-ms 1000 ||
  { echo "station: the virtual radio module did not start:" >&2; tail -5 "$dir/vradio.out" >&2; exit 1; }

# ---------------------------------------------------------------- station
# A time zone in which it is about noon now, so the nightly reboot at
# 00:00:10 local time is hours away (STATION_TZ chooses another).
utc_hour=$((10#$(date -u +%H)))
n=$((utc_hour - 12))
if [ "$n" -ge 0 ]; then tz="UTC+$n"; else tz="UTC-$((-n))"; fi
tz=${STATION_TZ:-$tz}

RIG_WORKDIR=$dir/work RIG_BOARD_DIR=$dir/board RIG_MQTT_HOST=127.0.0.1 RIG_MQTT_PORT=$station_port
lines=("device_service_url = https://127.0.0.1:$ds_port/device/modifyRegisterInfo"
  "app_key = $app_key" "app_secret = $app_secret" "old_password = $old_password"
  "product_id = $product" "package_public_key = $dir/work/package.pub")
for s in "${sets[@]}"; do
  [ "${s%%=*}" = product_id ] || lines+=("${s%%=*} = ${s#*=}")
done
rig_station_conf "$dir/tagstation.conf" "${lines[@]}"
printf '%s' "$serial" >"$dir/work/savedDevSn"

# The station in its working folder, in a process group of its own
# (station.pid), its output appended to work/station.out.
start_station() {
  local pidfile="$dir/station.pid"
  rm -f "$pidfile"
  # shellcheck disable=SC2016 # $$ and $0 belong to the inner shell
  (cd "$dir/work" && exec env TAGSTATION_CONFIG="$dir/tagstation.conf" TZ="$tz" \
    CURL_CA_BUNDLE="$ds/ca.pem" setsid sh -c 'echo $$ >"$0"; exec "$1"' "$pidfile" \
    "$build/tagstation" >>"$dir/work/station.out" 2>&1 </dev/null) &
  station_pid=$!
}

cmd_topic="iot/$product/$serial/message/adviceDevice"
cloud="-h 127.0.0.1 -p $cloud_port"
example=$(python3 "$helper" command m-1 3015 \
  '{"lights":[{"sn":"00A1B2C8"}],"color":"2","sound":"1","flash":"0","flashInterval":"500","lightDuration":"4"}' \
  --serial "$serial")
cat <<EOF
station: folder $dir
station: broker 127.0.0.1:$cloud_port for the cloud side (anonymous, plain MQTT 3.1.1)
station:   (the station signs in on 127.0.0.1:$station_port)
station: serial $serial, product $product, $tags virtual tags from 00A1B2C3, board = sim, TZ=$tz
station: settings: $dir/tagstation.conf; output: $dir/work/station.out
station: topics
station:   commands     $cmd_topic
station:   replies      iot/$product/adviceDevice/reply
station:   reports      iot/$product/message/report
station:   availability iot/$product/$serial/availability (with --set mqtt_availability=on)
station: ready commands (in another terminal)
station:   mosquitto_sub $cloud -v -t 'iot/$product/#'
station:   mosquitto_pub $cloud -q 2 -t $cmd_topic -m '$example'
station:   /usr/bin/python3 $top/tools/cloud_client/cloud_client.py --port $cloud_port send 3015 '{"lights":[{"sn":"00A1B2C8"}],"color":"2","sound":"1","flash":"0","flashInterval":"500","lightDuration":"4"}'
station:   press a tag's key: python3 $helper vradio --dir $dir press 00A1B2C4
station: a station that ends is started again after ${restart_sec} s (Restart=always); Ctrl-C stops everything
EOF

restarts=0
start_station
echo "station: started (pid $station_pid)"
while :; do
  rc=0
  wait "$station_pid" || rc=$?
  station_pid=""
  rm -f "$dir/station.pid"
  restarts=$((restarts + 1))
  if [ "$rc" = "$sim_reboot_status" ]; then
    echo "station: simulated reboot (exit status $rc), restart $restarts in ${restart_sec} s"
  else
    echo "station: the station ended with status $rc, restart $restarts in ${restart_sec} s; its last line:"
    tail -n 1 "$dir/work/station.out" 2>/dev/null | sed 's/^/station:   /' || true
  fi
  sleep "$restart_sec" &
  waiter_pid=$!
  wait "$waiter_pid" || true
  waiter_pid=""
  start_station
  echo "station: started again, restart $restarts (pid $station_pid)"
done
