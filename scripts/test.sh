#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds, runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "${BUILD_DIR:-$top/build}"
# Unit tests compute: one per processor. System tests mostly wait on their
# peers and on the station's own pauses and time-outs, so several run per
# processor (TAGSTATION_SYSTEM_JOBS to choose); each has its own ports,
# folders and processes.
jobs=$(nproc)
system_jobs=${TAGSTATION_SYSTEM_JOBS:-$((jobs * 4 > 16 ? (jobs > 16 ? jobs : 16) : jobs * 4))}
status=0
ctest --output-on-failure -j"$jobs" --timeout 600 -LE system || status=$?
ctest --output-on-failure -j"$system_jobs" --timeout 600 -L system || status=$?
exit $status
