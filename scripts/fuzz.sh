#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer + UBSan) into
# build-fuzz/ and runs each one for a while, all in parallel.
#   scripts/fuzz.sh             # 30 s each (CI)
#   scripts/fuzz.sh 600         # 10 minutes each
#   scripts/fuzz.sh 600 frames  # only the named targets (fuzz_<name>)
# Each target starts from its seed corpus fuzz/corpus/<name>/ (and the token
# list fuzz/<name>.dict when there is one) and keeps what it
# finds in build-fuzz/corpus/<name>/. A crash, leak, sanitizer finding or
# time-out stops that target; its input is kept in build-fuzz/artifacts/<name>/
# and this script fails. Per-target output: build-fuzz/logs/<name>.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=${BUILD_DIR:-$top/build-fuzz}
"$top/scripts/setup.sh"
BUILD_DIR=$build CC=clang CXX=clang++ BUILD_TYPE=RelWithDebInfo "$top/scripts/build.sh" \
  -DTAGSTATION_FUZZ=ON -DTAGSTATION_TESTS=OFF -DTAGSTATION_TOOLS=OFF -DTAGSTATION_BENCH=OFF
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$top"/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = fuzz_support ] || targets+=("${name#fuzz_}")
  done
fi
mkdir -p "$build/logs"
run_one() {
  local name=$1 work=$build/corpus/$1 art=$build/artifacts/$1/
  mkdir -p "$work" "$art"
  local dict=()
  [ -f "$top/fuzz/$name.dict" ] && dict=(-dict="$top/fuzz/$name.dict")
  # -timeout: one input may take at most 10 s (a hang is a finding);
  # -rss_limit_mb: a runaway allocation is a finding too.
  if "$build/fuzz/fuzz_$name" "$work" "$top/fuzz/corpus/$name" -max_total_time="$seconds" \
      -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$art" >"$build/logs/$name.log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$build/logs/$name.log" | tail -n 1)
    echo "fuzz: $name: ok, $runs runs, $cov, corpus $(ls "$work" | wc -l) inputs"
  else
    echo "fuzz: $name: FAILED, see $build/logs/$name.log and $art" >&2
    tail -n 40 "$build/logs/$name.log" >&2
    return 1
  fi
}
status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do
  wait "$p" || status=1
done
exit $status
