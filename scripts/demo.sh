#!/usr/bin/env bash
# Builds the library and runs the demo host.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
# Only the library and the demo: a host developer needs neither GoogleTest
# nor Google Benchmark to try it.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRANE_BUILD_TESTS=OFF -DKESTRANE_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo --target kestrane_demo
./build-demo/examples/kestrane_demo "$@"
