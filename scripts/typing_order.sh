#!/usr/bin/env bash
# Rewrites cmake/typing_order.txt, the functions a typed edit and its commit
# run through, hottest first, from a callgrind profile of trace_replay typing
# automerge-paper. The build links the shipped library and the benchmarks with
# these functions laid out together in this order (KESTRANE_CODE_ORDER).
#
#   scripts/typing_order.sh [build directory]
#
# The build directory (default build-bench) holds a Release build with the
# benchmarks on and KESTRANE_TEST_FLAGS empty; build trace_replay there
# first. The profile runs under valgrind for about two minutes. Run it again
# when the typing path's profile shows first-level instruction-cache misses
# (callgrind --cache-sim=yes) or its functions were renamed: a name the file
# lists that a build lacks is skipped, so an old file only places less.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bin=$build/bench/engine/trace_replay
trace=../shared/bench-data/automerge-paper.json.gz
[ -x "$bin" ] || { echo "missing $bin: build it first (cmake --build $build --target trace_replay)" >&2; exit 1; }
[ -f "$trace" ] || { echo "missing $trace" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Only the library's typing entry points count, with everything they call;
# names stay mangled, as the linker sees them.
valgrind --tool=callgrind --demangle=no --collect-atstart=no \
  --toggle-collect='_ZN4vorn11TextHandler6insertE*' \
  --toggle-collect='_ZN4vorn11TextHandler7delete_E*' \
  --toggle-collect='_ZN4vorn7VornDoc6commitE*' \
  --callgrind-out-file="$out/profile" "$bin" "$trace" >/dev/null 2>"$out/log" ||
  { cat "$out/log" >&2; exit 1; }
callgrind_annotate --inclusive=no --threshold=100 --show=Ir --auto=no "$out/profile" >"$out/functions"

python3 - "$out/functions" "$(realpath "$bin")" cmake/typing_order.txt <<'EOF'
import re, sys

listing, binary, target = sys.argv[1:]
line = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+\S*?:(\S+)\s+\[(.*)\]\s*$")
cost = {}
for text in open(listing):
    m = line.match(text)
    # Only the program's own functions: libc and libstdc++ lie in other objects.
    if not m or m.group(3) != binary:
        continue
    name = re.sub(r"'\d+$", "", m.group(2))  # a recursion level callgrind tells apart
    if name.startswith("0x"):
        continue
    cost[name] = cost.get(name, 0) + int(m.group(1).replace(",", ""))
names = sorted(cost, key=lambda n: (-cost[n], n))
with open(target, "w") as f:
    f.write("# The typing path's functions, hottest first; written by scripts/typing_order.sh.\n")
    f.writelines(n + "\n" for n in names)
print(f"{target}: {len(names)} functions")
EOF
