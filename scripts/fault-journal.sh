#!/usr/bin/env bash
# Crash consistency of the uplink journal, long form: KILLS (default 500)
# SIGKILLs at random points of a write burst, then a kill at every file
# system call of a small burst (strace fault injection); after each, the next
# start must lose nothing kept, send nothing confirmed again and serve.
# Runs tests/system/95_fault_journal_crash_test.cpp with more trials and
# prints its figures; exit status 1 when a check fails. Builds nothing: run
# scripts/build.sh first (binaries from $BUILD_DIR or build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
kills=${1:-500}
case $kills in
  '' | *[!0-9]* | 0) echo "usage: $0 [kills]" >&2; exit 2 ;;
esac
test_bin=$build/tests/95_fault_journal_crash_test
[ -x "$test_bin" ] || { echo "$test_bin is missing: run scripts/build.sh" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
status=0
TAGSTATION_JOURNAL_KILLS=$kills "$test_bin" >"$out" 2>&1 || status=1
grep -E '^journal crash:|check: .*FAILED|^\[  (PASSED|FAILED|  OK|  SKIPPED) ' "$out" || true
echo "fault-journal: $(($(date +%s) - start)) s, $([ $status = 0 ] && echo ok || echo FAILED)"
exit $status
