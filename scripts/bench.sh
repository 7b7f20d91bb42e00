#!/usr/bin/env bash
# Runs every benchmark and prints their tables: the in-process hot paths
# (Google Benchmark), the end-to-end paths of the station between a broker on
# loopback and the virtual radio module, and the side-by-side run against a
# script bridge. Figures only; nothing passes or fails. Build first with
# ./scripts/build.sh.
#   scripts/bench.sh                # everything (about 8 minutes, then 3 side by side and 3 for the floor)
#   scripts/bench.sh cmd event      # chosen end-to-end sub-commands only
#   scripts/bench.sh side-by-side   # only the side-by-side run
#   scripts/bench.sh floor          # the same run with bench/paho_floor in the
#                                   # station's place: the least this MQTT
#                                   # library allows on this machine
#   scripts/bench.sh tls-signin     # sign-in time over TLS against plain TCP
# The side-by-side comparator lives outside the repository, in
# ../shared/bench next to the repository's top folder (SIDE_BY_SIDE_DIR
# names another place); it needs Debian's mosquitto and python3-paho-mqtt
# (scripts/setup.sh installs them). SIDE_BY_SIDE_EVENTS (200) and
# SIDE_BY_SIDE_LOAD (30 s) set its sizes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
echo "machine: $(nproc) cores, $(uname -m), $(uname -r)"
if [ $# -eq 0 ]; then
  echo "== in-process hot paths"
  "$build/bench/hotpaths_bench" --benchmark_color=false --benchmark_min_time=0.2
  set -- cmd cycle event event-buffered outage intake search search-tmpfs footprint side-by-side floor
fi

# The station against the script bridge in one run: same broker, same
# pseudo-terminal module, same cloud client; ratio = station / bridge.
side_by_side() {
  local dir=${SIDE_BY_SIDE_DIR:-$top/../shared/bench}
  local program=${1:-$build/tagstation}
  echo "== side by side with a script bridge: $(basename "$program") (ratio it / bridge; compare ratios of one run)"
  if [ ! -f "$dir/side_by_side.py" ]; then
    echo "bench: side-by-side skipped: no comparator at $dir/side_by_side.py" >&2
    echo "bench:   (it is kept in ../shared/bench beside the repository; set SIDE_BY_SIDE_DIR" >&2
    echo "bench:   to its folder when it is elsewhere)" >&2
    return 0
  fi
  if [ ! -x /usr/sbin/mosquitto ] || ! /usr/bin/python3 -c 'import paho.mqtt.client' 2>/dev/null; then
    echo "bench: side-by-side skipped: it needs Debian's mosquitto and python3-paho-mqtt;" >&2
    echo "bench:   install them with: scripts/setup.sh" >&2
    return 0
  fi
  /usr/bin/python3 "$dir/side_by_side.py" --station "$program" \
    --events "${SIDE_BY_SIDE_EVENTS:-200}" --load "${SIDE_BY_SIDE_LOAD:-30}"
}

header_done=0
for what in "$@"; do
  if [ "$what" = side-by-side ]; then
    side_by_side
    continue
  fi
  if [ "$what" = floor ]; then
    side_by_side "$build/bench/paho_floor"
    continue
  fi
  if [ "$what" = tls-signin ]; then
    BUILD_DIR=$build "$top/bench/tls_signin.sh"
    continue
  fi
  if [ $header_done -eq 0 ]; then
    echo "== end-to-end paths"
    printf '| %-44s | %-48s | %-18s | %-7s |\n' path figure limit ratio
    header_done=1
  fi
  case $what in
    search-tmpfs) "$build/bench/e2e_bench" --workbase /dev/shm search ;;
    *) "$build/bench/e2e_bench" "$what" ;;
  esac
done
