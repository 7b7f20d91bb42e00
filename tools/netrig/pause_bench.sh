#!/usr/bin/env bash
# Cloud command -> head frame and -> reply after 1 s and 0.1-0.2 s pauses,
# on loopback and with the station in a namespace of its own across the rig's
# link (unshaped, then DELAY ms each way if given). Prints e2e_bench's tables.
#   tools/netrig/pause_bench.sh [N] [DELAY_MS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=${BUILD_DIR:-$top/build}/bench/e2e_bench
n=${1:-20}
delay=${2:-}
rig=$top/tools/netrig/netrig.sh
rc=0
"$rig" -n nrpause check || exit 0
echo "== loopback"
"$bench" pause "$n"
over_rig() {
  echo "== over the rig, unshaped"
  TAGSTATION_BENCH_WRAP="$(command -v ip) netns exec $NETRIG_STA_NS" TAGSTATION_BENCH_BROKER_ADDR=$NETRIG_BRK_ADDR \
    ip netns exec "$NETRIG_BRK_NS" "$bench" pause "$n"
  if [ -n "$delay" ]; then
    "$NETRIG_TOOL" -n "$NETRIG_NAME" shape "$delay"
    echo "== over the rig, $delay ms each way"
    TAGSTATION_BENCH_WRAP="$(command -v ip) netns exec $NETRIG_STA_NS" TAGSTATION_BENCH_BROKER_ADDR=$NETRIG_BRK_ADDR \
      ip netns exec "$NETRIG_BRK_NS" "$bench" pause "$n"
  fi
}
export -f over_rig
export bench n delay
"$rig" -n nrpause run bash -c over_rig || rc=$?
exit $rc
