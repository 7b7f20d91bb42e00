#!/usr/bin/env bash
# Sign-in time over plain TCP and over TLS: the station binary started N times
# (default 20) against one local mosquitto with a plain and a TLS listener
# (a test CA made now), the time from its "mqtt url=" log line to
# "mqtt_utils_connected" (the CONNACK handled). Prints median, min and max.
#   bench/tls_signin.sh [N]       (build first: scripts/build.sh)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:-$top/build}/tagstation
runs=${1:-20}
d=$(mktemp -d "${TMPDIR:-/tmp}/tls-signin-XXXXXX")
# shellcheck source=scripts/lib/rig.sh
. "$top/scripts/lib/rig.sh"
RIG_BUILD=${BUILD_DIR:-$top/build}
rig_init "$d"
trap 'rig_stop; rm -rf "$d"' EXIT
cd "$d"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj /CN=bench-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj /CN=localhost
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile ext
} >openssl.out 2>&1
plain=$(rig_free_port)
tls=$(rig_free_port)
RIG_TLS_CERT=$d/server.pem RIG_TLS_KEY=$d/server.key
rig_broker_conf m.conf "$plain anon plain" "$tls anon tls"
rig_start_broker broker m.conf "$plain" "$tls" || { echo "tls_signin: mosquitto did not start" >&2; exit 1; }
# No module: the station's serial lines lead nowhere, its sign-in is all
# that is timed.
RIG_VRADIO_DIR=$d/none RIG_WORKDIR=$d/w RIG_BOARD_DIR=$d/s
for mode in plain tls; do
  for _ in $(seq "$runs"); do
    rm -rf w s && mkdir -p w s
    printf SN0001 >w/savedDevSn
    printf raw >w/mqttRawPassword
    if [ "$mode" = tls ]; then
      RIG_MQTT_HOST=localhost RIG_MQTT_PORT=$tls RIG_TLS_CA=$d/ca.pem
    else
      RIG_MQTT_HOST=127.0.0.1 RIG_MQTT_PORT=$plain RIG_TLS_CA=""
    fi
    rig_station_conf st.conf
    rig_start station env TAGSTATION_CONFIG="$d/st.conf" "$bin"
    for _ in $(seq 250); do
      grep -q mqtt_utils_connected station.out && break
      sleep 0.02
    done
    sp=$(cat station.pid)
    kill -9 -- "-$sp" 2>/dev/null || true
    wait "$sp" 2>/dev/null || true
    rm -f station.pid
    python3 - "$mode" station.out >>times <<'PY'
import re, sys
t = {}
for line in open(sys.argv[2]):
    m = re.match(r'\[\d+-\d+ (\d+):(\d+):(\d+)\.(\d+)\] (.*)', line)
    if not m:
        continue
    ms = ((int(m[1]) * 60 + int(m[2])) * 60 + int(m[3])) * 1000 + int(m[4])
    if m[5].startswith('mqtt url=') and 'url' not in t:
        t['url'] = ms
    if m[5].startswith('mqtt_utils_connected') and 'up' not in t:
        t['up'] = ms
if 'url' in t and 'up' in t:
    print(sys.argv[1], t['up'] - t['url'])
PY
  done
done
python3 - times <<'PY'
import statistics, sys
d = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    d.setdefault(k, []).append(int(v))
print("sign-in, ms from 'mqtt url=' to the connected callback")
for k in ("plain", "tls"):
    v = d.get(k, [])
    if v:
        print("  %-5s n=%d median %.0f min %d max %d" % (k, len(v), statistics.median(v), min(v), max(v)))
PY
