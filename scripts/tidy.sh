#!/usr/bin/env bash
# Checks the product code (base/ link/ cloud/ app/) with clang-tidy and the
# repository's .clang-tidy: the naming scheme (readability-identifier-naming)
# and the size of a function (readability-function-size, at most 80 lines).
# Tests, tools, benchmarks and fuzz targets are not checked.
# Uses $BUILD_DIR/compile_commands.json (default build/), configuring that
# folder first when it has none; every source file is checked in parallel.
# Prints each finding once and exits 1 when there is any, 0 when clean.
#   scripts/tidy.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
cd "$top"
mapfile -t sources < <(git ls-files -- 'base/*.cpp' 'link/*.cpp' 'cloud/*.cpp' 'app/*.cpp' 'app/ctl/*.cpp')
# Layers compile against views of the tree (build/layers/<layer>/<folder>,
# links to the folders), so a header's finding may carry either path.
headers="^($top|$build/layers/[a-z]+)/(base|link|cloud|app)/"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 4 "$tidy" -p "$build" --quiet --header-filter="$headers" 2>/dev/null >"$out" || true
findings=$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): .*\[[a-z.-]+(,[a-z.-]+)*\]$' "$out" |
  sed -E "s#^$build/layers/[a-z]+/#$top/#; s#^$top/##" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) findings in base/ link/ cloud/ app/" >&2
  exit 1
fi
echo "tidy: ${#sources[@]} files clean"
