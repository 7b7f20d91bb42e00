#!/usr/bin/env bash
# A fleet of virtual stations on this machine: N real station binaries, each
# on its own simulated board with its own virtual radio module, against one
# broker (our mosquitto with the sign-in check, or a broker you name) and the
# device-service double. Measures the sign-in storms of a first boot and of a
# whole site's nightly restart, plays a workload and prints one table; or,
# with --keep, leaves the fleet running for a cloud developer to work against.
# The program behind it is tools/fleet/fleet.py. Every process it starts is
# stopped when it ends, fails or is interrupted.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

usage() {
  cat <<EOF
usage: $0 [--stations N] [workload] [broker] [cluster] [--keep] [--check] [--no-build] [--dir DIR]
  --stations N        stations in the fleet (default 10)
 workload (after both sign-in storms):
  --duration S        seconds of workload (default 20; 0: only the storms)
  --cmd-rate R        "3015" light-on commands per second across the fleet (default 10)
  --event-rate E      tag events (0x83) per second per station (default 1)
  --press-rate K      key presses per second across the fleet (default 2)
  --tags T            virtual tags per module (default 12)
 broker (default: our own mosquitto with tools/mosq_auth on free loopback ports):
  --broker HOST:PORT  the stations sign in there instead
  --devices FILE      '<serial> <raw password>' per line: the stations that broker
                      admits (required with --broker; the device-service double
                      hands these passwords out at the first boot)
  --cloud-port P      the port of that broker for the cloud side (default: the same)
  --cloud-user NAME   the cloud side's user name there (password: \$FLEET_CLOUD_PASSWORD)
  --tls               TLS to that broker: the stations get mqtt_tls = on and
  --ca-file F --cert-file F --key-file F   (mqtt_ca_file, mqtt_cert_file, mqtt_key_file)
  --cloud-cert-file F --cloud-key-file F   the cloud side's client certificate
  --station-setting 'KEY = VALUE'          one more line in every station's settings
  --brokers H:P,H:P,...  the nodes of a broker cluster (with --devices): every station gets
                      them all as mqtt_hosts, station i's list starting at node i mod k;
                      the cloud side moves to the next node when its node goes
  --one-node-each     with --brokers: each station gets one node (i mod k), no list
 a RabbitMQ cluster of scripts/cluster.sh:
  --cluster DIR       the cluster running in DIR: its nodes, devices and cloud user; the
                      stations get mqtt_qos = 1 and uplink_buffer = 100000 (unless given)
  --new-cluster       start a new cluster for this run (in the fleet's folder) and stop it
                      at the end
  --scenario STEPS    node-loss, rolling or both: after --duration s of workload kill one
                      node (--kill-node N, default 2), --after S s (default 20), start it
                      again, --after S s; then restart the three nodes one by one
                      (cluster.sh restart), then --after S s; the table shows how the
                      stations moved, the commands answered and the reports delivered
  --retry-after S     the cloud side sends a command again after S s without a reply
                      (default 5 with --scenario, otherwise never), then after twice as
                      long each time, at most --retry-cap S s (default 60), and at most
                      --retry-sends N sends in all (default 5); then it gives the command up
                      and counts it (docs/fleet.md, "Resending a command")
  --cloud-every-node  the cloud side subscribes on every node with clean sessions instead of
                      with one durable session (clean session false) that moves between nodes
 running:
  --keep              after the table keep the fleet running and print how to reach
                      it (mosquitto_pub/sub lines, folders, control sockets); Ctrl-C stops it
  --check             exit status 1 unless every station signed in in both storms and
                      every command was answered, framed and its light-off reported
  --no-build          skip scripts/setup.sh and scripts/build.sh (binaries from \$BUILD_DIR or build/)
  --dir DIR           the fleet's files in DIR (new or empty; kept afterwards),
                      otherwise a temporary folder removed at the end
EOF
}

args=() dir="" do_build=1 new_cluster=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --no-build) do_build=0 ;;
    --dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; dir=$2; shift ;;
    --keep | --check | --tls | --nodelay | --one-node-each | --cloud-every-node) args+=("$1") ;;
    --new-cluster) new_cluster=1 ;;
    --stations | --duration | --cmd-rate | --event-rate | --press-rate | --tags | --broker | \
      --devices | --cloud-port | --cloud-user | --ca-file | --cert-file | --key-file | \
      --cloud-cert-file | --cloud-key-file | --station-setting | --unit-ms | --signin-timeout | \
      --settle | --first-serial | --cloud-qos | --brokers | --cluster | --scenario | --kill-node | \
      --after | --retry-after | --retry-cap | --retry-sends)
      [ $# -ge 2 ] || { echo "fleet: $1 wants a value" >&2; exit 2; }
      args+=("$1" "$2"); shift ;;
    *) echo "fleet: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$do_build" = 1 ]; then
  "$top/scripts/setup.sh"
  echo "fleet: building (scripts/build.sh) ..."
  "$top/scripts/build.sh"
fi
# Debian's interpreter, which has python3-paho-mqtt (another python3 on the
# PATH may not).
py=/usr/bin/python3
[ -x "$py" ] || { echo "fleet: /usr/bin/python3 is missing; run scripts/setup.sh" >&2; exit 1; }
for t in openssl setsid; do
  command -v "$t" >/dev/null || { echo "fleet: $t is missing; run scripts/setup.sh" >&2; exit 1; }
done

own_dir=0
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tagstation-fleet-XXXXXX")
  own_dir=1
else
  mkdir -p "$dir"
  if [ -n "$(ls -A "$dir")" ]; then
    echo "fleet: $dir is not empty; name a new or empty folder" >&2
    exit 1
  fi
  dir=$(cd "$dir" && pwd)
fi
chmod 700 "$dir"

# The program stops everything it started and then makes $dir/groups.stopped;
# should it itself be killed before that, the process groups it listed in
# $dir/groups are stopped here (after a normal end those ids may already
# belong to unrelated processes, so they are left alone then).
fleet_pid=""
forward=TERM  # the signal passed on to the program: the one this script got
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$fleet_pid" ]; then
    # It stops its processes on the first signal and ignores further ones;
    # a Ctrl-C stays a Ctrl-C, whichever of the two copies comes first.
    kill -"$forward" "$fleet_pid" 2>/dev/null || true
    for _ in $(seq 300); do
      kill -0 "$fleet_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$fleet_pid" 2>/dev/null || true
  fi
  if [ "$new_cluster" = 1 ] && [ -e "$dir/cluster/cluster.env" ]; then
    "$top/scripts/cluster.sh" --dir "$dir/cluster" stop >/dev/null 2>&1 || true
  fi
  if [ -s "$dir/groups" ] && [ ! -e "$dir/groups.stopped" ]; then
    local g _name
    while read -r g _name; do
      kill -KILL -- "-$g" 2>/dev/null || true
    done <"$dir/groups"
  fi
  if [ "$own_dir" = 1 ]; then
    rm -rf "$dir"
  else
    echo "fleet: files kept in $dir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'forward=INT; exit 130' INT
trap 'forward=TERM; exit 143' TERM
trap 'forward=HUP; exit 129' HUP

if [ "$new_cluster" = 1 ]; then
  stations=10
  for ((k = 0; k < ${#args[@]}; k++)); do
    if [ "${args[k]}" = --stations ]; then stations=${args[k + 1]}; fi
  done
  echo "fleet: starting a three-node RabbitMQ cluster (scripts/cluster.sh) ..."
  "$top/scripts/cluster.sh" --dir "$dir/cluster" start --stations "$stations" || exit 1
  args+=(--cluster "$dir/cluster")
fi

# In the background and waited for, so that a signal to this script is acted
# on at once; the program itself also gets a terminal's Ctrl-C.
"$py" "$top/tools/fleet/fleet.py" --build "$build" --source "$top" --dir "$dir" \
  ${args[@]+"${args[@]}"} &
fleet_pid=$!
status=0
wait "$fleet_pid" || status=$?
# wait returns early (status > 128) when a trapped signal arrives; then the
# trap runs the clean-up. Otherwise the program has ended.
fleet_pid=""
exit "$status"
