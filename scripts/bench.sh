#!/usr/bin/env bash
# Runs every benchmark and prints their tables: the in-process hot paths
# (Google Benchmark) and the end-to-end paths of the station between a
# broker on loopback and the virtual radio module. Figures only; nothing
# passes or fails. Build first with ./scripts/build.sh.
#   scripts/bench.sh            # everything (about 8 minutes)
#   scripts/bench.sh cmd event  # chosen end-to-end sub-commands only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
echo "machine: $(nproc) cores, $(uname -m), $(uname -r)"
if [ $# -eq 0 ]; then
  echo "== in-process hot paths"
  "$build/bench/hotpaths_bench" --benchmark_color=false --benchmark_min_time=0.2
  set -- cmd cycle event event-buffered outage intake search search-tmpfs footprint
fi
echo "== end-to-end paths"
printf '| %-44s | %-48s | %-18s | %-7s |\n' path figure limit ratio
for what in "$@"; do
  case $what in
    search-tmpfs) "$build/bench/e2e_bench" --workbase /dev/shm search ;;
    *) "$build/bench/e2e_bench" "$what" ;;
  esac
done
