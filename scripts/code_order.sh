#!/usr/bin/env bash
# Rewrites cmake/code_order.txt from callgrind profiles: first the functions a
# typed edit and its commit run through (trace_replay typing automerge-paper),
# then those an import of a small remote update runs through that typing does
# not (concurrent_replay's default trace), each part most often entered first.
# The build links the shipped library and the benchmarks with these functions
# laid out together in this order (KESTRANE_CODE_ORDER).
#
#   scripts/code_order.sh [build directory]
#   scripts/code_order.sh --check [build directory]
#
# --check profiles nothing: it lists the names of the file that the build's
# benchmarks and libkestrane.so lack, the quick sign that the file went stale
# (a function new to a path shows only in a new profile).
#
# The build directory (default build-bench) holds a Release build with the
# benchmarks on and KESTRANE_TEST_FLAGS empty; build trace_replay and
# concurrent_replay there first. The profiles run under valgrind for about
# four minutes. Run it again when a change adds, renames or splits functions
# on either path: a function the file does not list lies wherever its object
# puts it, and a name it lists that a build lacks is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
check=no
if [ "${1:-}" = --check ]; then check=yes; shift; fi
build=${1:-build-bench}
bin=$build/bench/engine/trace_replay
import_bin=$build/bench/engine/concurrent_replay
order=cmake/code_order.txt
if [ $check = yes ]; then
  status=0
  for b in "$bin" "$import_bin" "$build/src/libkestrane.so"; do
    [ -e "$b" ] || { echo "missing $b" >&2; status=1; continue; }
    lacking=$(grep -v '^#' $order | sort | comm -23 - <(nm --defined-only "$b" | awk '{print $3}' | sort -u))
    if [ -n "$lacking" ]; then
      echo "$b lacks $(wc -l <<<"$lacking") of the listed functions:"
      sed 's/^/  /' <<<"$lacking"
      status=1
    else
      echo "$b: every listed function is placed"
    fi
  done
  exit $status
fi
trace=../shared/bench-data/automerge-paper.json.gz
for b in "$bin" "$import_bin"; do
  [ -x "$b" ] || { echo "missing $b: build it first (cmake --build $build --target trace_replay concurrent_replay)" >&2; exit 1; }
done
[ -f "$trace" ] || { echo "missing $trace" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Only the library's entry points of each path count, with everything they
# call. Names stay mangled, as the linker sees them, and costs are kept per
# instruction, so that a function's first instruction counts its entries.
# profile NAME BINARY [ARGUMENT] -- TOGGLES...
profile() {
  local name=$1 binary=$2 args=()
  shift 2
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  valgrind --tool=callgrind --demangle=no --dump-instr=yes --dump-line=no --collect-atstart=no \
    "$@" --callgrind-out-file="$out/$name" "$binary" "${args[@]}" >/dev/null 2>"$out/$name.log" ||
    { cat "$out/$name.log" >&2; exit 1; }
}
profile typing "$bin" "$trace" -- \
  --toggle-collect='_ZN4vorn11TextHandler6insertE*' \
  --toggle-collect='_ZN4vorn11TextHandler7delete_E*' \
  --toggle-collect='_ZN4vorn7VornDoc6commitE*'
profile import "$import_bin" -- --toggle-collect='_ZN4vorn7VornDoc6importE*'

# Typing first, most often entered first: the code every edit runs then lies
# in one run smaller than the first-level instruction cache, so no two of its
# lines compete for a cache set, and the rarer functions follow it. The
# import runs most of its code once per update, so what it adds to typing's
# functions lies together after them rather than among the rest.
python3 - "$out/typing" "$(realpath "$bin")" "$out/import" "$(realpath "$import_bin")" $order <<'EOF'
import re, sys
from collections import defaultdict

typing_profile, typing_binary, import_profile, import_binary, target = sys.argv[1:]


def ranked(profile, binary):
    """The binary's own functions the profile ran, most often entered first."""
    ids = {"ob": {}, "fn": {}}

    def named(kind, value):
        # "(id) name" defines an id, "(id)" refers back to it.
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            ids[kind][m.group(1)] = m.group(2)
        return ids[kind][m.group(1)]

    cost = defaultdict(lambda: defaultdict(int))  # function -> address -> instructions run
    ob = fn = None
    addr = 0
    call_cost = False
    for line in open(profile):
        line = line.rstrip("\n")
        if not line:
            continue
        if line[0] in "0123456789+-*":
            fields = line.split()
            at = fields[0]
            if at.startswith("0x"):
                addr = int(at, 16)
            elif at[0] in "+-":
                addr += int(at, 16) if at[1:].startswith("0x") else int(at)
            elif at != "*":
                addr = int(at)
            # The line after "calls=" is what the call cost, not the caller's
            # own. Only the program's own functions count: libc and libstdc++
            # lie in other objects.
            if not call_cost and ob == binary and fn and len(fields) > 1:
                cost[fn][addr] += int(fields[1])
            call_cost = False
            continue
        key, _, value = line.partition("=")
        if key in ("ob", "cob"):
            value = named("ob", value)
            if key == "ob":
                ob = value
        elif key in ("fn", "cfn"):
            value = named("fn", value)
            if key == "fn":
                fn = value
        elif key == "calls":
            call_cost = True

    rank = {}
    for name, at in cost.items():
        name = re.sub(r"'\d+$", "", name)  # a recursion level callgrind tells apart
        if name.startswith("0x"):
            continue
        # The entry is the lowest address: a split-off cold part is a function of its own.
        entries, run = at[min(at)], sum(at.values())
        old = rank.get(name, (0, 0))
        rank[name] = (old[0] + entries, old[1] + run)
    return sorted(rank, key=lambda n: (-rank[n][0], -rank[n][1], n))


typing = ranked(typing_profile, typing_binary)
listed = set(typing)
imports = [n for n in ranked(import_profile, import_binary) if n not in listed]
with open(target, "w") as f:
    f.write("# The typing path's functions, most often entered first; written by scripts/code_order.sh.\n")
    f.writelines(n + "\n" for n in typing)
    f.write("# The import's functions that typing does not run, most often entered first.\n")
    f.writelines(n + "\n" for n in imports)
print(f"{target}: {len(typing)} typing functions, then {len(imports)} of the import")
EOF
