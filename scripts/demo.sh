#!/usr/bin/env bash
# Runs the station on the simulated board in a fresh working directory, with
# the reachability probe on loopback, and shows what it does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
work=$(mktemp -d /tmp/tagstation-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/board"
cat >"$work/tagstation.conf" <<CONF
workdir = $work
board = sim
board_sim_dir = $work/board
probe_hosts = 127.0.0.1 127.0.0.1
uart_send = $work/no-ttyS0
uart_recv_data = $work/no-ttyS4
uart_recv_back = $work/no-ttysWK0
CONF
printf 'DEMO0001' >"$work/savedDevSn"
echo "demo: working directory $work"
TAGSTATION_CONFIG="$work/tagstation.conf" TZ=UTC timeout 10 "$build/tagstation" </dev/null || true
echo "demo: board commands recorded:"
cat "$work/board/board.log" 2>/dev/null || true
