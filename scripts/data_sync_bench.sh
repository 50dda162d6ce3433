#!/usr/bin/env bash
# Every data-sync figure beside its floor, from one run of both data-sync
# benchmarks (the receiving side over internals, and two sealed handles
# through the exported interface), as one table.
#
#   scripts/data_sync_bench.sh [build directory]
#
# The build directory (default build-dev) must hold a Release build with the
# tests on, so that both benchmarks exist; build them first with
#   cmake --build <dir> --target data_sync_bench data_sync_c_bench
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-dev}
bin=$build/bench/data_sync
for b in data_sync_bench data_sync_c_bench; do
  [ -x "$bin/$b" ] || { echo "missing $bin/$b: build it first" >&2; exit 1; }
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin/data_sync_bench" --benchmark_format=json --benchmark_out="$out/internal.json" >/dev/null
"$bin/data_sync_c_bench" --benchmark_format=json --benchmark_out="$out/c.json" >/dev/null

python3 - "$out/internal.json" "$out/c.json" <<'EOF'
import json, sys

runs = {}
load = None
for path in sys.argv[1:]:
    doc = json.load(open(path))
    load = load or doc["context"].get("load_avg")
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b.get('error_message')}")
        # The name without its iteration count: a benchmark run with an
        # argument keeps it ("BM_X/1").
        runs[b["name"].split("/iterations")[0]] = b

def get(bench, counter):
    return runs[bench][counter]

rows = [
    # figure, measured, unit, floor, what the floor is
    ("flush to remote data_changed, p50", get("BM_FlushToRemoteDataChanged", "p50_ms"), "ms",
     get("BM_PlainSealedMessageFloor", "p50_ms"), "a sealed message on the same road"),
    ("flush to remote data_changed, p99", get("BM_FlushToRemoteDataChanged", "p99_ms"), "ms",
     get("BM_PlainSealedMessageFloor", "p99_ms"), "a sealed message on the same road"),
    ("edits per second, two handles through C", get("BM_FlushToRemoteDataChanged", "per_second"), "/s",
     get("BM_PlainSealedMessageFloor", "per_second"), "sealed messages per second"),
    ("wire bytes per edit", get("BM_FlushToRemoteDataChanged", "wire_bytes_each"), "B",
     get("BM_PlainSealedMessageFloor", "wire_bytes_each"), "wire bytes of a one-character message"),
    ("frame bytes per edit", get("BM_RemoteChangeThroughTheFrameEntry", "frame_bytes_each"), "B",
     get("BM_RemoteChangeThroughTheFrameEntry", "blob_bytes_each"), "the change's blob bytes"),
    ("received change through the frame entry", get("BM_RemoteChangeThroughTheFrameEntry", "apply_us"), "us",
     get("BM_RemoteChangeThroughTheFrameEntry", "floor_us"), "the data store's own import"),
    ("durable writes per received change", get("BM_RemoteChangeThroughTheFrameEntry", "writes_each"), "",
     get("BM_RemoteChangeThroughTheFrameEntry", "floor_writes_each"), "the data store's own import (at most 2 allowed)"),
    ("fresh-peer catch-up, automerge-paper, media path", get("BM_FreshPeerCatchUpOverTheMediaPath", "catch_up_ms"),
     "ms", get("BM_FreshPeerCatchUpOverTheMediaPath", "floor_ms"), "meeting, then a sealed file of the snapshot"),
    ("  its wire bytes", get("BM_FreshPeerCatchUpOverTheMediaPath", "wire_bytes"), "B",
     get("BM_FreshPeerCatchUpOverTheMediaPath", "floor_wire_bytes"), "the sealed file's wire bytes"),
    ("fresh-peer catch-up, automerge-paper, both ends", get("BM_FreshPeerCatchUpAutomergePaper/1", "catch_up_ms"),
     "ms", get("BM_FreshPeerCatchUpAutomergePaper/1", "floor_ms"), "the engine's export, import and read-back"),
    ("  its CPU time", get("BM_FreshPeerCatchUpAutomergePaper/1", "catch_up_cpu_ms"), "ms",
     get("BM_FreshPeerCatchUpAutomergePaper/1", "floor_cpu_ms"), "the engine's, on the same thread"),
    ("  its fsyncs", get("BM_FreshPeerCatchUpAutomergePaper/1", "fsyncs"), "", 0, "none: the engine stores nothing"),
    ("  its durable writes", get("BM_FreshPeerCatchUpAutomergePaper/1", "durable_writes"), "", 0,
     "none: the engine stores nothing"),
    ("  in process (a store in memory)", get("BM_FreshPeerCatchUpAutomergePaper/0", "catch_up_cpu_ms"), "ms",
     get("BM_FreshPeerCatchUpAutomergePaper/0", "floor_cpu_ms"), "the engine's, on the same thread"),
    ("edit and flush in the peer's space, p50", get("BM_EditAndFlushInAPeerSpace", "p50_ms"), "ms",
     get("BM_EditAndFlushInAPeerSpace", "floor_p50_ms"), "in a space named after no peer"),
    ("edit and flush in the peer's space, p99", get("BM_EditAndFlushInAPeerSpace", "p99_ms"), "ms",
     get("BM_EditAndFlushInAPeerSpace", "floor_p99_ms"), "in a space named after no peer"),
    ("  its CPU time", get("BM_EditAndFlushInAPeerSpace", "cpu_ms"), "ms",
     get("BM_EditAndFlushInAPeerSpace", "floor_cpu_ms"), "in a space named after no peer"),
    ("  its fsyncs per flush", get("BM_EditAndFlushInAPeerSpace", "fsyncs_per_flush"), "",
     get("BM_EditAndFlushInAPeerSpace", "floor_fsyncs_per_flush"), "in a space named after no peer"),
]
snapshot = get("BM_FreshPeerCatchUpOverTheMediaPath", "snapshot_bytes")
print(f"data sync, one run (load average {', '.join(f'{x:.1f}' for x in load or [])}); "
      f"automerge-paper snapshot {snapshot:,.0f} B")
print(f"{'figure':<50} {'measured':>16} {'floor':>16} {'times':>7}  floor")
for name, value, unit, floor, what in rows:
    times = f"{value / floor:7.2f}" if floor else f"{'':>7}"
    print(f"{name:<50} {value:>14,.2f}{unit:>2} {floor:>14,.2f}{unit:>2} {times}  {what}")
EOF
