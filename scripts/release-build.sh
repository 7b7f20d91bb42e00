#!/usr/bin/env bash
# Release build of the station and its unit tests with one compiler, warnings
# as errors, then the unit tests.
#   scripts/release-build.sh gcc|clang      # into build-release-<compiler>/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
compiler=${1:-gcc}
case "$compiler" in
  gcc) export CC=gcc CXX=g++ ;;
  clang) export CC=clang CXX=clang++ ;;
  *) echo "usage: $0 gcc|clang" >&2; exit 2 ;;
esac
"$top/scripts/setup.sh"
build=${BUILD_DIR:-$top/build-release-$compiler}
BUILD_DIR=$build BUILD_TYPE=Release "$top/scripts/build.sh" -DTAGSTATION_SYSTEM_TESTS=OFF \
  -DTAGSTATION_TOOLS=OFF -DTAGSTATION_BENCH=OFF
cd "$build"
ctest -L unit --output-on-failure -j"$(nproc)" --timeout 300
