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
mp=""
trap '[ -n "$mp" ] && kill "$mp" 2>/dev/null; rm -rf "$d"' EXIT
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
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
plain=$(freeport)
tls=$(freeport)
cat >m.conf <<EOF
per_listener_settings true
user $(id -un)
listener $plain 127.0.0.1
allow_anonymous true
listener $tls 127.0.0.1
allow_anonymous true
certfile $d/server.pem
keyfile $d/server.key
EOF
/usr/sbin/mosquitto -c m.conf >broker.out 2>&1 &
mp=$!
sleep 0.5
for mode in plain tls; do
  for _ in $(seq "$runs"); do
    rm -rf w s && mkdir -p w s
    printf SN0001 >w/savedDevSn
    printf raw >w/mqttRawPassword
    {
      echo "workdir = $d/w"
      echo "board = sim"
      echo "board_sim_dir = $d/s"
      echo "probe_hosts = 127.0.0.1 127.0.0.1"
      echo "uart_send = $d/none1"
      echo "uart_recv_data = $d/none2"
      echo "uart_recv_back = $d/none3"
      if [ "$mode" = tls ]; then
        printf 'mqtt_host = localhost\nmqtt_port = %s\nmqtt_tls = on\nmqtt_ca_file = %s\n' "$tls" "$d/ca.pem"
      else
        printf 'mqtt_host = 127.0.0.1\nmqtt_port = %s\n' "$plain"
      fi
    } >st.conf
    TAGSTATION_CONFIG=$d/st.conf setsid "$bin" >out.txt 2>&1 </dev/null &
    sp=$!
    for _ in $(seq 250); do
      grep -q mqtt_utils_connected out.txt && break
      sleep 0.02
    done
    kill -9 -- "-$sp" 2>/dev/null || true
    wait "$sp" 2>/dev/null || true
    python3 - "$mode" out.txt >>times <<'PY'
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
