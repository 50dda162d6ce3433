#!/usr/bin/env bash
# The whole test run, what CI runs (.ci/run). Two builds:
#   1. g++ 12 (the shipping compiler), release, warnings as errors: the
#      library, the demo host, the benchmarks (built, never run here) and the
#      tests that use the shipped shared library through the public header
#      alone (the plain-C hosts, the export check, the install tests); those
#      tests run.
#   2. clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer: the
#      libraries carry the fuzzer's coverage instrumentation, every unit test
#      links as usual and runs under the sanitizers, and every fuzz target
#      links against the same objects and runs for a short time, the targets
#      side by side across the cores.
# The unit tests are built once, in the sanitizer build: building them twice
# took half of the run.
# Budget: under 30 minutes on a fresh clone pinned to two cores
# (`taskset -c 0,1 bash .ci/run`); the hard limit is 90.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

jobs=${KESTRANE_JOBS:-$(nproc)}
# Fuzzing takes about KESTRANE_FUZZ_BUDGET seconds of wall time in all: each
# target runs for its share of it across the cores, 3 to 15 seconds
# (KESTRANE_FUZZ_SECONDS fixes the time a target runs). On two cores every
# target gets the floor: 57 targets took 92 s there.
fuzz_budget=${KESTRANE_FUZZ_BUDGET:-90}
# CI builds a fresh clone: its cache starts empty and the two builds use
# different compilers, so ccache would only take disk (about 600 MB).
if [ -n "${CI:-}" ] && [ -z "${CCACHE_DIR:-}" ]; then
  export CCACHE_DISABLE=1
fi
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}
# Precompiled headers: ccache caches them only with these sloppiness settings.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# Each step's wall time and the CPU time its processes took (user + system):
# on a loaded machine the CPU time is the steadier figure.
times_file=$(mktemp)
# Sets `cpu` to the CPU seconds this script's finished children have taken.
cpu_now() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { n = split($0, a, /[ms ]+/); print int(a[1] * 60 + a[2] + a[3] * 60 + a[4]) }' "$times_file")
}
run_start=$SECONDS
# A CI machine's disk can be short; the run needs about 3 GB at its peak.
df -Pm . | awk 'NR == 2 { printf "free disk: %d MB\n", $4 }'
cpu_now
run_cpu=$cpu
step_name=""
step_done() {
  if [ -n "$step_name" ]; then
    cpu_now
    printf '==== %s: %ds wall, %ds cpu\n' "$step_name" $((SECONDS - step_start)) $((cpu - step_cpu))
  fi
  step_name=""
}
step() {
  step_done
  step_name=$1
  step_start=$SECONDS
  cpu_now
  step_cpu=$cpu
  printf '\n==== %s (%s)\n' "$1" "$(date +%T)"
}

# Both builds compile the libraries and the test binaries as unity builds of
# up to 64 files, with precompiled standard, fmt, GoogleTest and Google
# Benchmark headers: the headers' parsing and templates outweigh most files'
# own code (64 files to a unit take a fifth less than 16; the test binaries
# that were two to four units compile in a third less as one). A plain build
# has neither, so it still checks that every file includes what it uses. The
# sanitizer build takes up to 128 files to a unit, which only the engine and
# its unit tests have more than 64 of: clang compiled the engine's 117 files
# as one unit in a fifth less than as two, and a second unit of the engine's
# tests spent 20 s on the engine's headers again; g++ took nearly twice as
# long on the engine as one unit, so the g++ build keeps 64. Both builds link with lld when it is installed
# (setup installs it): GNU ld took three to four times as long over the ~100
# binaries.
# Optimisation: the g++ build compiles the libraries at -O2 (what the host
# tests run against) and the benchmarks at -O1. In the sanitizer build the
# libraries and the test code compile at -O0, half the compile time of -O1
# under the sanitizers, but for the code the longest tests spend their time
# in, which keeps -O1: the engine (`vorn`; unoptimised, the replay tests ran
# three times longer), the libraries on every handle's tick, the stores, file
# transfer and the MLS layer (`optimised_libraries` below; all unoptimised,
# the mesh grid ran six times longer), and the engine's replay tests
# (`engine_replay_tests`, six times longer), whose loops run the engine's
# header-only trees and trackers. Each library left at -O0 took more compile
# time at -O1 than its code costs the tests at -O0.
# Full debug information triples the compile time of the template-heavy test
# files; the builds carry none (release) or line tables only (the sanitizer
# build, enough for its stack traces).
optimised_libraries="vorn;kestrane_base;kestrane_core;kestrane_crypto;kestrane_file_store;kestrane_file_transfer"
optimised_libraries+=";kestrane_protocol;kestrane_relay;kestrane_reliability;kestrane_services;rfc9420"
# g++ collects its garbage less often (a heap of 1 GB before the first
# collection, where the default is 128 MB): the engine's units compiled in a
# fifth less time and a quarter more memory, to the same object code.
step "g++ build (release, warnings as errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576" \
  -DKESTRANE_WERROR=ON -DKESTRANE_PCH=ALL -DKESTRANE_UNITY_LIBS=64 -DKESTRANE_UNITY_TESTS=64 -DKESTRANE_UNITY_TARGETS= \
  -DKESTRANE_TEST_SET=HOST -DKESTRANE_TEST_FLAGS=-O1 >/dev/null
cmake --build build -j "$jobs"

step "host tests (g++ release, the shipped library)"
# Most of these wait on the real clock (on two cores, two at a time, they took
# 40 s for 23 s of CPU), so twice as many run at once as there are cores.
ctest --test-dir build --output-on-failure -j $((jobs * 2))
# Nothing after this reads the release build; under CI its disk goes back
# before the larger sanitizer build starts.
if [ -n "${CI:-}" ]; then
  rm -rf build
fi

step "clang build (sanitizers, unit tests, fuzz targets)"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DKESTRANE_WERROR=ON -DKESTRANE_FUZZ=ON -DKESTRANE_BUILD_TESTS=ON -DKESTRANE_PCH=ALL \
  -DKESTRANE_UNITY_LIBS=128 -DKESTRANE_UNITY_TESTS=128 -DKESTRANE_UNITY_TARGETS= -DKESTRANE_TEST_FLAGS=-O0 \
  -DKESTRANE_LIBRARY_FLAGS=-O0 -DKESTRANE_OPTIMISED_LIBRARIES="$optimised_libraries" \
  -DKESTRANE_TEST_SET=ALL -DKESTRANE_BUILD_BENCH=OFF -DKESTRANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-san -j "$jobs"

step "tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san -L unit --output-on-failure -j "$jobs"

shopt -s nullglob
targets=(build-san/fuzz/bin/*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
fuzz_seconds=${KESTRANE_FUZZ_SECONDS:-$((fuzz_budget * jobs / ${#targets[@]}))}
[ -n "${KESTRANE_FUZZ_SECONDS:-}" ] || fuzz_seconds=$((fuzz_seconds < 3 ? 3 : fuzz_seconds > 15 ? 15 : fuzz_seconds))
# libFuzzer stops a target once the whole seconds since it started exceed
# -max_total_time, a second past the limit: asked for 3, a target ran 4.
fuzz_limit=$((fuzz_seconds > 1 ? fuzz_seconds - 1 : 1))
step "fuzzing, ${#targets[@]} targets, ${fuzz_seconds}s each, ${jobs} at a time"
fuzz_logs=$(mktemp -d)
# One target: a fresh corpus beside its seeds; the log is kept only on failure.
fuzz_one() {
  local f=$1 name corpus seeds
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=fuzz/corpus/$name
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$f" -max_total_time="$fuzz_limit" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" \
      >"$fuzz_logs/$name.log" 2>&1; then
    echo "-- $name ok"
    rm -f "$fuzz_logs/$name.log"
  else
    echo "-- $name FAILED"
  fi
  rm -rf "$corpus"
}
export -f fuzz_one
export fuzz_limit fuzz_logs
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
failed=("$fuzz_logs"/*.log)
if [ ${#failed[@]} -ne 0 ]; then
  for log in "${failed[@]}"; do
    echo "== $(basename "$log" .log)"
    tail -n 60 "$log"
  done
  echo "fuzz targets failed: ${#failed[@]}" >&2
  exit 1
fi
rm -rf "$fuzz_logs"

step_done
cpu_now
rm -f "$times_file"
printf '\n==== all passed in %ds wall, %ds cpu\n' $((SECONDS - run_start)) $((cpu - run_cpu))
