#!/usr/bin/env bash
# Installs the SDK into a fresh prefix and builds the README's C quick start
# and the encrypted chat example against it, through pkg-config and through
# find_package(Kestrane), as the README writes it, and every other worked
# example through pkg-config, each from a copy of its source alone in a
# project directory, so that the record helpers come from the prefix as
# they do for a host; every program must start without LD_LIBRARY_PATH and
# print what it shows: the quick start and the chat exactly, each other
# example every line of its <name>_output.txt (in any order: devices'
# events interleave as rounds fall).
#   install_test.sh <build dir> <source dir> <libdir> <C compiler>
set -euo pipefail
build=$1 src=$2 libdir=$3 cc=$4
work=$build/install-test
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install test: $*" >&2; exit 1; }
for f in "$libdir/libkestrane.so" "$libdir/libkestrane.so.0" include/kestrane/kestrane.h include/kestrane/kestrane_records.h \
    "$libdir/pkgconfig/kestrane.pc" "$libdir/cmake/Kestrane/KestraneConfig.cmake" \
    "$libdir/cmake/Kestrane/KestraneConfigVersion.cmake" "$libdir/cmake/Kestrane/KestraneTargets.cmake"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
soname=$(readelf -d "$prefix/$libdir/libkestrane.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrane.so.0 ] || fail "soname is '$soname'"
# Only the public header and the record helpers are installed, the helpers as they are in the tree.
[ "$(find "$prefix/include" -type f | wc -l)" -eq 2 ] || fail "more than the two headers installed"
cmp -s "$prefix/include/kestrane/kestrane_records.h" "$src/examples/kestrane_records.h" ||
  fail "the installed kestrane_records.h is not examples/kestrane_records.h"

# A host's project: the example sources without the tree's headers beside them.
project=$work/project
mkdir -p "$project"
cp "$src"/examples/*.c "$project/"

# What each example must print, in full.
quick_start_output='bob received "hello bob" from alice'
mls_chat_output=$(cat "$src/tests/install/mls_chat_output.txt")

# Runs a program with no library path set, in a directory of its own (the
# chat example keeps its stores in the working directory), and compares
# what it printed.
check_run() {
  local program=$1 expected=$2 out dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  out=$(cd "$dir" && env -u LD_LIBRARY_PATH "$program") || fail "$program failed: $out"
  [ "$out" = "$expected" ] || fail "$program printed '$out', not '$expected'"
}

# pkg-config, as the README says: point it at the prefix, compile, run.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
for example in quick_start mls_chat; do
  # shellcheck disable=SC2046
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/${example}_pc" "$project/$example.c" \
    $(pkg-config --cflags --libs kestrane)
done
check_run "$work/quick_start_pc" "$quick_start_output"
check_run "$work/mls_chat_pc" "$mls_chat_output"

# The other examples, each with the lines it must print.
for example in groups file_transfer data_sync mesh_services nostr_contact; do
  # shellcheck disable=SC2046
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/$example" "$project/$example.c" $(pkg-config --cflags --libs kestrane)
  dir=$(mktemp -d "$work/run.XXXXXX")
  out=$(cd "$dir" && env -u LD_LIBRARY_PATH "$work/$example") || fail "$example failed: $out"
  while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$out" || fail "$example did not print '$line'; it printed:
$out"
  done <"$src/tests/install/${example}_output.txt"
done

# find_package(Kestrane)
cmake -S "$src/tests/install/cmake_host" -B "$work/cmake_host" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLES="$project" >"$work/cmake_host.log"
cmake --build "$work/cmake_host" >>"$work/cmake_host.log"
check_run "$work/cmake_host/quick_start" "$quick_start_output"
check_run "$work/cmake_host/mls_chat" "$mls_chat_output"
echo "installed SDK builds and runs the examples through pkg-config and find_package"
