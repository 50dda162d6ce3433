#!/usr/bin/env bash
# Builds the library and runs the demo host.
#   KESTRANE_JOBS=N  compile jobs (default: Ninja's, one per core and two more)
set -euo pipefail
cd "$(dirname "$0")/.."
KESTRANE_SETUP=library source scripts/setup.sh
# Only the library and the demo: a host developer needs neither GoogleTest
# nor Google Benchmark to try it. A Release build with the libraries compiled
# as unity builds (64 files to a unit), so that it is quick to make and is the
# very build `cmake --install build-demo` installs.
if [ ! -f build-demo/build.ninja ]; then
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_UNITY_LIBS=64 \
    -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-demo ${KESTRANE_JOBS:+-j "$KESTRANE_JOBS"} --target kestrane_demo
./build-demo/examples/kestrane_demo "$@"
