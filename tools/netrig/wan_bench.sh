#!/usr/bin/env bash
# The station over a shaped WAN link (tools/netrig): e2e_bench's tables for
# each link, the station in the rig's station namespace, mosquitto and the
# cloud clients in the broker's.
#
#   tools/netrig/wan_bench.sh [CASE...]
#
# CASEs (default: all but partition-60):
#   wan-50      50 ms each way, 10 ms jitter
#   wan-150     150 ms each way
#   loss-1      20 ms each way, 1 % of the packets dropped each way
#   loss-5      the same with 5 %
#   partition-60  a silent partition of 60 s, keep-alive 30 s (the system
#               test's case with TAGSTATION_WAN_PARTITION_S=60; prints its timeline)
#   partition-600 the same for 10 minutes with mqtt_reboot_failures = 0
#               (RETRY_MAX_S=N runs both partitions with mqtt_retry_max_s = N:
#               the time from the heal to the connection)
#   drain-D-N   the drain alone: a burst of N light-offs at line rate at
#               QoS 2 and QoS 1 with uplink_buffer on, D ms each way
#               (e.g. drain-150-1000: the picking wave over a WAN)
#   flap [CYCLES [UP_S [DOWN_S]]]
#               a flapping link: CYCLES (15) times up for UP_S (10) and
#               silently cut for DOWN_S (10), keep-alive 30 s, while the
#               module makes 2 light-offs a second and the cloud sends a
#               light-on every 3 s; run with uplink_buffer off and on (the
#               system test's long form, TAGSTATION_WAN_FLAP_CYCLES; prints
#               its table). FLAP_REBOOT_FAILURES=N adds a third run with the
#               buffer on and mqtt_reboot_failures = N. The numbers after
#               flap are its own, not further cases.
#
# On each link: command -> reply and -> head frame (e2e_bench pause, N=20),
# a burst of 300 light-offs at line rate at QoS 2 and QoS 1 with
# uplink_buffer on (drain time, all arrived once and in order) and off (what
# a QoS 2 subscriber got). e2e_bench's TAGSTATION_BENCH_BROKER_NODELAY=1
# runs mosquitto with set_tcp_nodelay (off in mosquitto by default),
# TAGSTATION_BENCH_BROKER_CONF adds lines to its configuration (e.g.
# "max_inflight_messages 100") and TAGSTATION_BENCH_SETTINGS station settings
# to the bursts ("uplink_window=auto mqtt_broker_inflight=100"). Exits 0 with
# a message when no rig can be made here. WAN_CAPTURE=FILE captures the
# link on the broker's side into FILE (tcpdump; read it with
# tools/netrig/mqtt_capture.py FILE). The rig is named $NETRIG_NAME, or
# after this run's process id, and its addresses come from NETRIG_BRK_ADDR
# and NETRIG_STA_ADDR (see netrig.sh), so runs side by side keep apart.
#
# partition-60 may outlast the failed attempts mqtt_reboot_failures allows
# (5 by default): then the board reboots, as it should, and the run says so
# ("timeline: rebooted ... as expected") and passes; partition-600 sets
# mqtt_reboot_failures = 0.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
rig=$top/tools/netrig/netrig.sh
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(wan-50 wan-150 loss-1 loss-5)
name=${NETRIG_NAME:-b$(($$ % 10000000))}
"$rig" -n "$name" check || exit 0
echo "cores: $(nproc)"

over_rig() {
  local shape=$1
  shift
  "$NETRIG_TOOL" -n "$NETRIG_NAME" shape $shape
  local what cap=
  if [ -n "${WAN_CAPTURE-}" ]; then
    # Everything on the broker's side of the link, for
    # tools/netrig/mqtt_capture.py.
    ip netns exec "$NETRIG_BRK_NS" tcpdump -i "${NETRIG_NAME}b" -s 0 -U -w "$WAN_CAPTURE" tcp \
      2>"$WAN_CAPTURE.log" &
    cap=$!
    until grep -q "listening on" "$WAN_CAPTURE.log" 2>/dev/null; do
      kill -0 $cap 2>/dev/null || break
      sleep 0.1
    done
  fi
  for what in "$@"; do
    local n=${WAN_BURST_N:-300}
    [ "$what" = pause ] && n=20
    TAGSTATION_BENCH_WRAP="$(command -v ip) netns exec $NETRIG_STA_NS" \
      TAGSTATION_BENCH_BROKER_ADDR=$NETRIG_BRK_ADDR \
      ip netns exec "$NETRIG_BRK_NS" "$build/bench/e2e_bench" "$what" "$n" |
      grep -E '^\||note:' | grep -v -- '---' || true
  done
  if [ -n "$cap" ]; then
    kill $cap 2>/dev/null || true
    wait $cap 2>/dev/null || true
  fi
}
export -f over_rig
export build

run_case() {
  local shape=$1
  shift
  "$rig" -n "$name" run bash -c 'over_rig "$@"' over_rig "$shape" "$@"
}

flap_run() {
  echo "-- uplink_buffer $1, mqtt_reboot_failures ${2:-default}"
  env TAGSTATION_WAN_FLAP_CYCLES="$cycles" TAGSTATION_WAN_FLAP_UP_S="$up_s" \
    TAGSTATION_WAN_FLAP_DOWN_S="$down_s" TAGSTATION_WAN_KEEPALIVE_S=30 TAGSTATION_WAN_BUFFER="$1" \
    ${2:+TAGSTATION_WAN_REBOOT_FAILURES=$2} \
    "$build/tests/96_wan_rig_test" --gtest_filter='*SilentPartition*' |
    grep -E '^flap:|OK \]|FAILED' || true
}

if [ "${cases[0]}" = flap ]; then
  cycles=${cases[1]:-15} up_s=${cases[2]:-10} down_s=${cases[3]:-10}
  echo "== flap $cycles x ${up_s} s up / ${down_s} s down"
  flap_run 0
  flap_run 1000
  if [ -n "${FLAP_REBOOT_FAILURES-}" ]; then
    flap_run 1000 "$FLAP_REBOOT_FAILURES"
  fi
  exit 0
fi

for c in "${cases[@]}"; do
  echo "== $c"
  case "$c" in
  wan-50) run_case "50 10" pause burst-2-100000 burst-1-100000 burst-2-0 burst-1-0 ;;
  wan-150) run_case "150" pause burst-2-100000 burst-1-100000 burst-2-0 burst-1-0 ;;
  loss-1) run_case "20 0 1" pause burst-2-100000 burst-1-100000 ;;
  loss-5) run_case "20 0 5" pause burst-2-100000 burst-1-100000 ;;
  drain-*-*)
    d=${c#drain-}
    export WAN_BURST_N=${d#*-}
    run_case "${d%-*}" burst-2-100000 burst-1-100000
    ;;
  partition-60)
    env TAGSTATION_WAN_PARTITION_S=60 TAGSTATION_WAN_KEEPALIVE_S=30 TAGSTATION_WAN_TIMELINE=1 \
      ${RETRY_MAX_S:+TAGSTATION_WAN_RETRY_MAX_S=$RETRY_MAX_S} \
      "$build/tests/96_wan_rig_test" --gtest_filter='*SilentPartition*' |
      grep -E 'timeline|OK|FAILED' || true
    ;;
  partition-600)
    env TAGSTATION_WAN_PARTITION_S=600 TAGSTATION_WAN_KEEPALIVE_S=30 TAGSTATION_WAN_TIMELINE=1 \
      TAGSTATION_WAN_REBOOT_FAILURES=0 ${RETRY_MAX_S:+TAGSTATION_WAN_RETRY_MAX_S=$RETRY_MAX_S} \
      "$build/tests/96_wan_rig_test" --gtest_filter='*SilentPartition*' |
      grep -E 'timeline|OK|FAILED' || true
    ;;
  *)
    echo "unknown case $c" >&2
    exit 2
    ;;
  esac
done
