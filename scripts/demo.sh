#!/usr/bin/env bash
# The whole station on this machine, in one command: installs what is
# missing, builds, then starts on 127.0.0.1 only
#   - Debian's mosquitto with two listeners: the station's, which checks the
#     station's sign-in with tools/mosq_auth, and an anonymous one for the
#     cloud side (so the cloud side needs no credentials),
#   - the HTTPS device-service double tools/devservice (a test CA made now,
#     handed to the station's curl through CURL_CA_BUNDLE),
#   - the virtual radio module tools/vradio with a dozen virtual tags,
#   - the station on the simulated board in a fresh working directory,
# and plays a short cloud session (tools/demo/demo_session.py), showing each
# command, the frames on the serial line, the tags and the replies. With
# --tls both broker listeners speak MQTT over TLS with a test CA made now:
# the station verifies the broker (mqtt_tls = on) and so does the cloud side.
# Every process it starts is stopped when it ends, fails or is interrupted.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
helper="$top/tools/demo/demo_session.py"
# shellcheck source=scripts/lib/rig.sh
. "$top/scripts/lib/rig.sh"
RIG_BUILD=$build

usage() {
  cat <<EOF
usage: $0 [--keep] [--short] [--check] [--tls] [--no-build] [--dir DIR] [--port N]
  --keep      after the session keep everything running, print how to send
              commands by hand (mosquitto_pub) and watch (mosquitto_sub),
              and show what happens until Ctrl-C
  --short     the session without pauses (for tests)
  --check     exit status 1 unless every expected reply, report and frame was seen
  --tls       the whole session over TLS: both broker listeners, a test CA made
              at run time, the station and the cloud side verifying the broker
  --no-build  skip scripts/setup.sh and scripts/build.sh (use \$BUILD_DIR or build/)
  --dir DIR   put the demo's files in DIR (an empty or new folder; kept afterwards)
  --port N    the cloud side's broker port (default: a free one)
EOF
}

keep=0 short=0 check=0 tls=0 do_build=1 dir="" cloud_port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    --short) short=1 ;;
    --check) check=1 ;;
    --tls) tls=1 ;;
    --no-build) do_build=0 ;;
    --dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; dir=$2; shift ;;
    --port) [ $# -ge 2 ] || { usage >&2; exit 2; }; cloud_port=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$cloud_port" ] && ! [[ "$cloud_port" =~ ^[0-9]+$ && "$cloud_port" -ge 1 && "$cloud_port" -le 65535 ]]; then
  echo "demo: --port wants a port number (1-65535), not '$cloud_port'" >&2
  exit 2
fi

# One demo at a time per user and source tree: a second one would find the
# first one's processes and files in its way.
lockdir=${XDG_RUNTIME_DIR:-/tmp}
lock="$lockdir/tagstation-demo-$(id -u)-$(printf '%s' "$top" | md5sum | cut -c1-12).lock"
exec 9>>"$lock"
if ! flock -n 9; then
  echo "demo: another demo from $top is already running (pid $(cat "$lock" 2>/dev/null || echo '?'))." >&2
  echo "demo: stop it first (Ctrl-C in its terminal, or kill that pid); it cleans up after itself." >&2
  exit 1
fi
echo $$ >"$lock"

if [ "$do_build" = 1 ]; then
  "$top/scripts/setup.sh"
  echo "demo: building (scripts/build.sh) ..."
  "$top/scripts/build.sh"
fi
rig_preflight demo "$build" /usr/sbin/mosquitto mosquitto_pub mosquitto_sub openssl python3 curl stdbuf setsid flock

own_dir=0
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tagstation-demo-XXXXXX")
  own_dir=1
else
  mkdir -p "$dir"
  if [ -n "$(ls -A "$dir")" ]; then
    echo "demo: $dir is not empty; name a new or empty folder" >&2
    exit 1
  fi
  dir=$(cd "$dir" && pwd)
fi
rig_init "$dir"
mkdir -p "$dir/broker" "$dir/devservice" "$dir/vradio" "$dir/board" "$dir/work"

# ---------------------------------------------------------------- cleanup
# Every process started has DIR/NAME.pid (the station's is written by the
# session player); rig_stop ends them all.
helper_pid=""  # the session player or watcher while it runs
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$helper_pid" ]; then
    # It stops its own mosquitto_sub on SIGTERM.
    kill -TERM "$helper_pid" 2>/dev/null || true
    for _ in $(seq 30); do
      kill -0 "$helper_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$helper_pid" 2>/dev/null || true
  fi
  local any=0 f
  for f in "$dir"/*.pid; do [ -s "$f" ] && any=1; done
  rig_stop
  if [ "$own_dir" = 1 ]; then
    rm -rf "$dir"
  else
    echo "demo: files kept in $dir"
  fi
  [ "$any" = 1 ] && echo "demo: stopped broker, device service, module and station"
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# start_bg NAME CMD...: CMD in a session (and process group) of its own,
# output to NAME.out, without the lock descriptor (rig_start).
start_bg() { rig_start "$@" || exit 1; }
# drop NAME: ends a process that did not come up, so another try can start.
drop() {
  kill -KILL -- "-$(cat "$dir/$1.pid")" 2>/dev/null || true
  rm -f "$dir/$1.pid"
}
# run_helper ARGS...: the session helper in the background, waited for, so
# that a signal to this script is acted on at once (the traps above stop it).
run_helper() {
  python3 "$helper" "$@" &
  helper_pid=$!
  local rc=0
  wait "$helper_pid" || rc=$?
  helper_pid=""
  return "$rc"
}
alive() { rig_alive "$1"; }
port_busy() { rig_port_busy "$1"; }
# make_certs DIR CA_NAME SERVER_NAME SAN WHAT: a test CA (DIR/ca.pem, ca.key)
# and a server certificate it signs (DIR/server.pem, server.key) for the names
# in SAN (openssl's subjectAltName syntax); openssl's output in
# DIR/openssl.out; on failure the demo ends, naming WHAT.
make_certs() {
  local d=$1 ca_name=$2 server_name=$3 san=$4 what=$5
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 -subj "/CN=$ca_name"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=$server_name"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
      -CAcreateserial -out "$d/server.pem" -days 2 -extfile "$d/server.ext"
  } >"$d/openssl.out" 2>&1 || { echo "demo: openssl could not make $what" >&2; exit 1; }
}

# ---------------------------------------------------------------- secrets
# Throwaway credentials made for this run only; they stay in the demo's
# folder (settings file, broker and device-service arguments), never on the
# console.
rnd() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
serial=DEMO0001
product=10045
app_key="ak-$(rnd)"
app_secret="as-$(rnd)"
old_password="op-$(rnd)"
raw_password="rp-$(rnd)"

# ---------------------------------------------------------------- broker
# With --tls: a test CA and the broker's certificate for localhost, made now.
broker_host=127.0.0.1
if [ "$tls" = 1 ]; then
  bk="$dir/broker"
  make_certs "$bk" "tagstation demo broker CA" localhost "DNS:localhost,IP:127.0.0.1" \
    "the broker certificates"
  chmod 600 "$bk/server.key" "$bk/ca.key"
  # The host name the certificate names; both sides verify it.
  broker_host=localhost
  RIG_TLS_CERT=$bk/server.pem RIG_TLS_KEY=$bk/server.key RIG_TLS_CA=$bk/ca.pem
fi
RIG_BROKER_LOG=$dir/broker/mosquitto.log

# The station's listener checks the sign-in like the cloud does; the cloud
# side's (the demo's mosquitto_pub and mosquitto_sub) is anonymous.
start_broker() {
  rig_broker_conf "$dir/broker/mosquitto.conf" \
    "$station_port auth $serial $raw_password $dir/broker/auth.record" "$cloud_port anon"
  rig_start_broker broker "$dir/broker/mosquitto.conf" "$station_port" "$cloud_port"
}

fixed_port=$cloud_port
if [ -n "$fixed_port" ] && port_busy "$fixed_port"; then
  echo "demo: port $fixed_port on 127.0.0.1 is in use; choose another with --port, or leave --port out" >&2
  exit 1
fi
started=0
for attempt in 1 2 3 4 5; do
  station_port=$(python3 "$helper" freeport)
  [ -n "$fixed_port" ] || cloud_port=$(python3 "$helper" freeport)
  [ "$station_port" != "$cloud_port" ] || continue
  if start_broker; then
    started=1
    break
  fi
  # Someone took a port between the choice and the bind: try other ones.
  drop broker
  if grep -q "Address already in use" "$dir/broker.out" 2>/dev/null; then
    if [ -n "$fixed_port" ] && port_busy "$fixed_port"; then
      echo "demo: port $fixed_port on 127.0.0.1 is in use; choose another with --port" >&2
      exit 1
    fi
    echo "demo: a port was taken meanwhile; trying others" >&2
    continue
  fi
  echo "demo: mosquitto did not start:" >&2
  tail -5 "$dir/broker.out" "$dir/broker/mosquitto.log" >&2 2>/dev/null || true
  exit 1
done
[ "$started" = 1 ] || { echo "demo: could not start mosquitto on free loopback ports" >&2; exit 1; }

# ---------------------------------------------------------------- device service
ds="$dir/devservice"
make_certs "$ds" "tagstation demo CA" 127.0.0.1 "IP:127.0.0.1,DNS:localhost" \
  "the test certificates"
ds_port=""
for attempt in 1 2 3; do
  ds_port=$(python3 "$helper" freeport)
  rm -f "$ds/ready"
  start_bg devservice python3 "$top/tools/devservice/devservice.py" --port "$ds_port" \
    --cert "$ds/server.pem" --key "$ds/server.key" --app-key "$app_key" \
    --app-secret "$app_secret" --serial "$serial" --old-password "$old_password" \
    --password "$raw_password" --record "$ds/requests" --ready "$ds/ready"
  for _ in $(seq 100); do
    { [ -e "$ds/ready" ] || ! alive devservice; } && break
    sleep 0.05
  done
  [ -e "$ds/ready" ] && alive devservice && break
  drop devservice
  ds_port=""
done
[ -n "$ds_port" ] || { echo "demo: the device-service double did not start:" >&2; tail -5 "$dir/devservice.out" >&2; exit 1; }

# ---------------------------------------------------------------- module
RIG_VRADIO_DIR=$dir/vradio
rig_start_vradio vradio --tags 12 --events back --unit-ms 1000 ||
  { echo "demo: the virtual radio module did not start:" >&2; tail -5 "$dir/vradio.out" >&2; exit 1; }

# ---------------------------------------------------------------- station
# A time zone in which it is about noon now, so the nightly reboot at
# 00:00:10 local time is hours away. POSIX "UTC+N" is N hours behind UTC.
utc_hour=$((10#$(date -u +%H)))
n=$((utc_hour - 12))
if [ "$n" -ge 0 ]; then tz="UTC+$n"; else tz="UTC-$((-n))"; fi

# The demo's station: simulated board, everything on loopback.
RIG_WORKDIR=$dir/work RIG_BOARD_DIR=$dir/board RIG_MQTT_HOST=$broker_host RIG_MQTT_PORT=$station_port
rig_station_conf "$dir/tagstation.conf" \
  "device_service_url = https://127.0.0.1:$ds_port/device/modifyRegisterInfo" \
  "app_key = $app_key" "app_secret = $app_secret" "old_password = $old_password" \
  "product_id = $product" "package_public_key = $dir/work/package.pub" \
  "control_socket = $dir/control"
printf '%s' "$serial" >"$dir/work/savedDevSn"

# ---------------------------------------------------------------- page
# The technician's page on loopback, reading the station's control socket
# (it waits for the station to come up by itself).
web_url=""
if [ -x "$build/tagstation-web" ]; then
  printf 'control_socket = %s\nlisten_port = 0\n' "$dir/control" >"$dir/web.conf"
  start_bg web "$build/tagstation-web" -c "$dir/web.conf"
  for _ in $(seq 100); do
    web_url=$(sed -n 's|.*listening on \(http://[^ ]*\) .*|\1|p' "$dir/web.out" 2>/dev/null)
    { [ -n "$web_url" ] || ! alive web; } && break
    sleep 0.05
  done
  [ -n "$web_url" ] || { echo "demo: the page did not start:" >&2; tail -3 "$dir/web.out" >&2; exit 1; }
fi

cloud_ca=""
[ "$tls" = 1 ] && cloud_ca="$dir/broker/ca.pem"
cat >"$dir/demo.env" <<EOF
CLOUD_HOST=$broker_host
CLOUD_CA=$cloud_ca
CLOUD_PORT=$cloud_port
PRODUCT=$product
SERIAL=$serial
EOF

echo "demo: folder $dir"
if [ "$tls" = 1 ]; then
  echo "demo: mosquitto over TLS (test CA $dir/broker/ca.pem, certificate for localhost):"
  echo "demo:   localhost:$station_port (station, sign-in checked) and localhost:$cloud_port (cloud side, anonymous)"
else
  echo "demo: mosquitto 127.0.0.1:$station_port (station, sign-in checked) and 127.0.0.1:$cloud_port (cloud side, anonymous)"
fi
echo "demo: device service https://127.0.0.1:$ds_port, virtual radio module with 12 tags (00A1B2C3 ... 00A1B2CE)"
echo "demo: station: board = sim, TZ=$tz, working directory $dir/work"
[ -z "$web_url" ] || echo "demo: the technician's page: $web_url (open it in a browser on this machine)"

# The station's own output goes to work/station.out (its daily log file is
# work/Log.YYYY-MM-DD); the watcher shows a few of its lines. The session
# player starts the station (in a process group of its own, its id in
# station.pid) once the cloud side listens, so the station's first report
# is seen too.
play_args=(--dir "$dir" --station "$build/tagstation"
  --station-env "TAGSTATION_CONFIG=$dir/tagstation.conf" --station-env "TZ=$tz"
  --station-env "CURL_CA_BUNDLE=$ds/ca.pem")
[ "$short" = 1 ] && play_args+=(--short)
[ "$check" = 1 ] && play_args+=(--check)
result=0
run_helper play "${play_args[@]}" || result=$?
if ! alive station; then
  echo "demo: the station ended; its last lines:" >&2
  tail -5 "$dir/work/station.out" >&2 || true
  [ "$result" = 0 ] && result=1
fi

if [ "$result" = 0 ]; then
  # What the station did to the simulated board and its working directory.
  echo
  echo "── the simulated board and the working directory ──────────────────────────"
  echo "  board.log: $(wc -l <"$dir/board/board.log") board commands, the first ones:"
  head -6 "$dir/board/board.log" | sed 's/^/    /'
  echo "    ... $(grep -c 'gpio112/value' "$dir/board/board.log") watchdog feed commands in all"
  for line in "$dir"/board/gpio/gpio*; do
    [ -d "$line" ] || continue
    printf '  %s: direction %s, value %s\n' "$(basename "$line")" \
      "$(cat "$line/direction")" "$(tr -d '\n' <"$line/value")"
  done
  echo "  working directory: $(cd "$dir/work" && ls | tr "\n" " ")"
fi

if [ "$keep" = 1 ] && [ "$result" = 0 ]; then
  cmd_topic="iot/$product/$serial/message/adviceDevice"
  cloud="-h $broker_host -p $cloud_port"
  [ "$tls" = 1 ] && cloud="$cloud --cafile $dir/broker/ca.pem"
  example=$(python3 "$helper" command m-hand-1 3015 \
    '{"lights":[{"sn":"00A1B2C8"}],"color":"2","sound":"1","flash":"0","flashInterval":"500","lightDuration":"4"}' \
    --serial "$serial")
  cat <<EOF

demo: everything keeps running. In another terminal:

  watch what the station sends to the cloud:
    mosquitto_sub $cloud -v -t 'iot/$product/#'

  light tag 00A1B2C8 (color 2, sound 1) for 4 s:
    mosquitto_pub $cloud -q 2 -t $cmd_topic -m '$example'

  other commands: change the msgType and data (make one with
    python3 $helper command ID TYPE 'DATA-JSON')

  press a tag's key, list the virtual tags:
    python3 $helper vradio --dir $dir press 00A1B2C4
    python3 $helper vradio --dir $dir tags

  the station's output: $dir/work/station.out; board commands: $dir/board/board.log

  the technician's page (station, tags, live events): ${web_url:-not built}

Showing what happens; Ctrl-C stops everything.
EOF
  run_helper watch --dir "$dir" || true
  exit 0
fi
exit "$result"
