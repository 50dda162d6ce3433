// The automerge-paper trace (259,778 patches) replayed into a tracker and
// diffed from the empty version, beside a plain std::u32string replay of the
// same trace in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "../../tests/engine/edit_trace.h"
#include "engine/container/richtext/tracker/tracker.h"

namespace {

using vorn::test_support::EditTrace;

// Loaded on the first use and shared by both benchmarks, which fetch it before their loops. A
// missing trace ends the process, since there is nothing to measure without it.
const EditTrace& trace() {
  static const EditTrace t = [] {
    auto loaded = vorn::test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
    if (!loaded) {
      std::fprintf(stderr, "automerge-paper trace missing\n");
      std::exit(1);
    }
    return *loaded;
  }();
  return t;
}

std::size_t op_count(const EditTrace& t) {
  std::size_t n = 0;
  for (const auto& p : t.patches) n += (p.del > 0) + (!p.ins.empty());
  return n;
}

void BM_TrackerReplayAndDiff(benchmark::State& state) {
  const EditTrace& t = trace();
  std::size_t bytes = 0;
  for (auto _ : state) {
    vorn::Tracker tracker;
    // arena counts inserted characters only, while counter also counts deleted ones: a patch that
    // deletes 2 and inserts 3 moves arena by 3 and counter by 5.
    std::uint32_t arena = 0;
    vorn::Counter counter = 0;
    for (const auto& p : t.patches) {
      if (p.del > 0) {
        // The id of the first character to be deleted has to be looked up before the deletion,
        // while the position still leads to it.
        auto q = tracker.rope().query_right(p.pos);
        vorn::ID target = tracker.rope().span(q->cursor.leaf).id_at(static_cast<std::uint32_t>(q->cursor.offset));
        if (!tracker.delete_(vorn::ID{1, counter}, target, p.pos, p.del, false)) std::abort();
        counter += static_cast<vorn::Counter>(p.del);
      }
      if (!p.ins.empty()) {
        auto n = static_cast<std::uint32_t>(p.ins.size());
        // The chunk carries only a range of arena offsets, not the characters, so the check after
        // the diff can compare lengths but not text.
        if (!tracker.insert(vorn::IdFull{1, static_cast<vorn::Lamport>(counter), counter}, p.pos,
                            vorn::RichtextChunk::text(arena, arena + n)))
          std::abort();
        arena += n;
        counter += static_cast<vorn::Counter>(n);
      }
    }
    vorn::VersionVector full = tracker.current_vv();
    auto walk = tracker.diff(vorn::VersionVector{}, full);
    std::size_t inserted = 0;
    while (auto item = walk.next())
      if (item->kind == vorn::RopeDiffItem::Kind::Insert) inserted += item->chunk.len();
    // Going from the empty version to the full one, the inserts must add up to the final text's
    // length; characters typed and later deleted must not be among them.
    if (inserted != t.end_content.size()) std::abort();
    bytes = tracker.rope().tree().heap_bytes();
    benchmark::DoNotOptimize(inserted);
  }
  double ops = static_cast<double>(op_count(t));
  // Items are patches, the same unit as in the string replay below, so the two rates compare
  // directly. bytes_per_op divides by ops instead, where a patch with a delete and an insert
  // counts twice.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.patches.size()));
  state.counters["bytes_per_op"] = static_cast<double>(bytes) / ops;
  state.counters["ops"] = ops;
}
BENCHMARK(BM_TrackerReplayAndDiff)->Unit(benchmark::kMillisecond);

void BM_PlainStringReplay(benchmark::State& state) {
  const EditTrace& t = trace();
  for (auto _ : state) {
    std::u32string doc;
    for (const auto& p : t.patches) {
      if (p.del > 0) doc.erase(p.pos, p.del);
      if (!p.ins.empty()) doc.insert(p.pos, p.ins);
    }
    // The characters are available here, so the full text is compared, as part of the timed work.
    if (doc != t.end_content) std::abort();
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.patches.size()));
}
BENCHMARK(BM_PlainStringReplay)->Unit(benchmark::kMillisecond);

}  // namespace
