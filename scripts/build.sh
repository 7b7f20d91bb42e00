#!/usr/bin/env bash
# Configures and builds the station, tools and tests into build/ (or $BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DTAGSTATION_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
