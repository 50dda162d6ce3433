#!/usr/bin/env bash
# A long fuzzing run by hand: builds the fuzz targets, then runs every one
# for a chosen time with its seed corpus, several side by side.
#
#   scripts/fuzz.sh [seconds per target] [targets side by side] [name pattern]
#
# Defaults: 600 seconds each, one target per core, every target. What a
# target learns is kept in build-fuzz/corpus/<target> for the next run;
# crashes land in build-fuzz/crashes/<target>/ and make the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

seconds=${1:-600}
parallel=${2:-$(nproc)}
pattern=${3:-}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz --target fuzz_all

run_one() {
  local f=$1 seconds=$2
  local name seeds work crashes log
  name=$(basename "$f")
  seeds=fuzz/corpus/$name
  work=build-fuzz/corpus/$name
  crashes=build-fuzz/crashes/$name
  log=build-fuzz/logs/$name.log
  mkdir -p "$work" "$crashes" build-fuzz/logs
  local args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -artifact_prefix="$crashes/" \
      -print_final_stats=1 "${args[@]}" >"$log" 2>&1; then
    printf '%-34s ok    %s\n' "$name" "$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" || true)"
  else
    printf '%-34s FAIL  see %s and %s\n' "$name" "$log" "$crashes"
    return 1
  fi
}
export -f run_one

shopt -s nullglob
targets=()
for f in build-fuzz/fuzz/bin/*; do
  [[ -z "$pattern" || "$(basename "$f")" == *$pattern* ]] && targets+=("$f")
done
echo "fuzzing ${#targets[@]} targets, ${seconds}s each, ${parallel} at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
