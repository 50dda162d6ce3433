#!/usr/bin/env bash
# The whole test run: release build + ctest, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz target for
# a short fixed time. What CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${KESTRANE_FUZZ_SECONDS:-15}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}

step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

# Full debug information triples the compile time of the template-heavy test
# files; the test builds carry none (release) or line tables only (the
# sanitizer and fuzz builds, enough for their stack traces).
step "release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build
step "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

step "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRANE_SANITIZE=ON \
  -DKESTRANE_BUILD_BENCH=OFF -DKESTRANE_BUILD_EXAMPLES=OFF -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build build-asan
step "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

step "fuzz build"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz --target fuzz_all
step "fuzzing, ${fuzz_seconds}s a target"
shopt -s nullglob
for f in build-fuzz/fuzz/bin/*; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/$name
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "-- $name"
  if ! "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" \
      >"$corpus.log" 2>&1; then
    tail -n 60 "$corpus.log"
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  rm -rf "$corpus" "$corpus.log"
done

step "all passed"
