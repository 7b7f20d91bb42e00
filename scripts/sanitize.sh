#!/usr/bin/env bash
# Builds the station, tools and tests with a sanitizer and runs the tests.
#   scripts/sanitize.sh address [ctest args]   # AddressSanitizer + UBSan, into build-asan/
#   scripts/sanitize.sh thread  [ctest args]   # ThreadSanitizer, into build-tsan/
# With no ctest arguments every unit and system test runs. Any finding stops
# the failing process with a non-zero status, so ctest reports the test failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-address}
shift || true
case "$kind" in
  address) build=${BUILD_DIR:-$top/build-asan} ;;
  thread) build=${BUILD_DIR:-$top/build-tsan} ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
"$top/scripts/setup.sh"
# clang by default: its runtimes write every report (UBSan's included) to the
# report files below. CXX=g++ CC=gcc selects gcc.
export CC=${CC:-clang} CXX=${CXX:-clang++}
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$CXX\$" "$build/CMakeCache.txt"; then
  rm -rf "$build" # configured with another compiler
fi
BUILD_DIR=$build BUILD_TYPE=RelWithDebInfo "$top/scripts/build.sh" -DTAGSTATION_SANITIZE="$kind" \
  -DTAGSTATION_BENCH=OFF
# Findings end the process with a distinct status and are written to one
# report file per process under $reports. The settings are inherited by the
# station and the virtual radio module that the system tests start, so a
# finding in one of them fails this run even when the test itself passed.
reports=$build/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
common="halt_on_error=1:exitcode=66:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"
cd "$build"
status=0
if [ $# -eq 0 ]; then
  # As scripts/test.sh: unit tests one per processor, the waiting system
  # tests several per processor (fewer than there, the sanitizers slow the
  # processes down).
  jobs=$(nproc)
  system_jobs=${TAGSTATION_SYSTEM_JOBS:-$((jobs * 3 > 12 ? (jobs > 12 ? jobs : 12) : jobs * 3))}
  ctest --output-on-failure -j"$jobs" --timeout 900 -LE system || status=$?
  ctest --output-on-failure -j"$system_jobs" --timeout 900 -L system || status=$?
else
  ctest "$@" || status=$?
fi
if compgen -G "$reports/report*" >/dev/null; then
  echo "sanitize: $kind findings:" >&2
  cat "$reports"/report* >&2
  status=1
else
  echo "sanitize: $kind: no findings"
fi
exit $status
