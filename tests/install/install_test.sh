#!/usr/bin/env bash
# Installs the SDK into a fresh prefix and builds the README's C quick start
# against it twice, through pkg-config and through find_package(Kestrane);
# both programs must run and print the first event.
#   install_test.sh <build dir> <source dir> <libdir> <C compiler>
set -euo pipefail
build=$1 src=$2 libdir=$3 cc=$4
work=$build/install-test
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install test: $*" >&2; exit 1; }
for f in "$libdir/libkestrane.so" "$libdir/libkestrane.so.0" include/kestrane/kestrane.h \
    "$libdir/pkgconfig/kestrane.pc" "$libdir/cmake/Kestrane/KestraneConfig.cmake" \
    "$libdir/cmake/Kestrane/KestraneConfigVersion.cmake" "$libdir/cmake/Kestrane/KestraneTargets.cmake"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
soname=$(readelf -d "$prefix/$libdir/libkestrane.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrane.so.0 ] || fail "soname is '$soname'"
# Only the public header is installed.
[ "$(find "$prefix/include" -type f | wc -l)" -eq 1 ] || fail "more than the public header installed"

check_run() {
  local out
  out=$(LD_LIBRARY_PATH="$prefix/$libdir" "$1") || fail "$1 failed"
  [[ "$out" == '{"type":"network_metrics",'* ]] || fail "$1 printed '$out'"
}

# pkg-config
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/quick_start_pc" "$src/examples/quick_start.c" \
  $(pkg-config --cflags --libs kestrane)
check_run "$work/quick_start_pc"

# find_package(Kestrane)
cmake -S "$src/tests/install/cmake_host" -B "$work/cmake_host" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DQUICK_START="$src/examples/quick_start.c" >"$work/cmake_host.log"
cmake --build "$work/cmake_host" >>"$work/cmake_host.log"
check_run "$work/cmake_host/quick_start"
echo "installed SDK builds and runs through pkg-config and find_package"
