#!/usr/bin/env bash
# The noisy radio link, long form: the virtual module drops, adds and
# corrupts bytes on every line (each at 1 % per byte, or FAULT_RATE) for
# MINUTES (default 10) while the cloud sends tag commands and the tags send
# events. Runs both cases of tests/system/93_fault_corrupt_test.cpp side by
# side: with gate_timeout_s = 2 and without a gate time-out. Prints their
# figures; exit status 1 when either fails. Builds nothing: run
# scripts/build.sh first (binaries from $BUILD_DIR or build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
minutes=${1:-10}
case $minutes in
  '' | *[!0-9]* | 0) echo "usage: $0 [minutes]" >&2; exit 2 ;;
esac
test_bin=$build/tests/93_fault_corrupt_test
[ -x "$test_bin" ] || { echo "$test_bin is missing: run scripts/build.sh" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export TAGSTATION_CORRUPT_SECONDS=$((minutes * 60))
export TAGSTATION_CORRUPT_RATE=${FAULT_RATE:-0.01}
echo "noisy link for $minutes min, rate $TAGSTATION_CORRUPT_RATE per byte (drop, add, corrupt each)"
"$test_bin" --gtest_filter='CorruptLink.WithGate*' >"$out/timeout.log" 2>&1 &
with=$!
"$test_bin" --gtest_filter='CorruptLink.WithoutGate*' >"$out/hold.log" 2>&1 &
without=$!
status=0
wait "$with" || status=1
wait "$without" || status=1
for f in timeout hold; do
  grep -vE '^(\[|Running main|Note: Google)' "$out/$f.log" | sed '/^$/d'
  grep -E '^\[ +(OK|FAILED) +\] CorruptLink' "$out/$f.log" || true
done
exit $status
