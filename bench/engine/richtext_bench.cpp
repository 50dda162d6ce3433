// The automerge-paper trace typed into a text state (one local edit per
// patch), then the state written as a snapshot and read back, beside a plain
// std::string replay of the same trace in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../tests/engine/edit_trace.h"
#include "engine/container/richtext/richtext_container_state.h"
#include "engine/state/state_decode.h"
#include "engine/utils/text_position.h"

namespace {

using vorn::test_support::EditTrace;

// The trace as the text state takes it: pos, del and ins_len count Unicode code points, while ins
// and end hold UTF-8. ins_len is stored because ins.size() counts bytes: "é" has size 2 but length
// 1.
struct Prepared {
  struct Patch {
    std::uint32_t pos, del;
    std::string ins;
    std::uint32_t ins_len;
  };
  std::vector<Patch> patches;
  std::string end;
};

// Picks the sequence length from the code point's range, then puts the high bits in the lead byte
// and six bits in each following byte. U+00E9 falls in the two-byte case: 0xC0 | 3 gives 0xC3, and
// 0x80 | 0x29 gives 0xA9.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Loads and converts the trace on the first call and hands out the same object afterwards. The
// benchmarks call it before their loops, so parsing stays out of the timings.
const Prepared& prepared() {
  static const Prepared p = [] {
    auto t = vorn::test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
    if (!t) {
      std::fprintf(stderr, "automerge-paper trace missing\n");
      std::exit(1);
    }
    Prepared out;
    for (const auto& x : t->patches)
      out.patches.push_back({x.pos, x.del, utf8(x.ins), static_cast<std::uint32_t>(x.ins.size())});
    out.end = utf8(t->end_content);
    return out;
  }();
  return p;
}

const vorn::ContainerIdx kIdx = vorn::ContainerIdx::from_index_and_type(1, vorn::ContainerType::text());

// Replays the patches as peer 1. The counter grows by the characters deleted as well as those
// inserted, so an insert's id starts after the ops before it; with a single author the lamport
// equals the counter.
vorn::RichtextContainerState type_trace(const Prepared& p) {
  vorn::AppendOnlyBytes buf;
  vorn::RichtextContainerState s(kIdx, std::make_shared<const vorn::StyleConfigMap>(vorn::default_style_config()));
  vorn::RichtextState& st = s.state();
  vorn::Counter counter = 0;
  for (const auto& x : p.patches) {
    if (x.del > 0) {
      auto ranges = st.get_text_entity_ranges(x.pos, x.del, vorn::PosType::Unicode);
      // Back to front, because draining a range shifts the indices of the entities after it; the
      // ranges still to be drained lie before it and keep their indices.
      for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
        st.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
      counter += static_cast<vorn::Counter>(x.del);
    }
    if (x.ins_len > 0) {
      // The offset is taken before the push, so the slice covers exactly this patch's bytes in the
      // shared buffer.
      std::size_t at = buf.len();
      buf.push_str(x.ins);
      // Looked up after the deletion, since the patch's insert position refers to the text with
      // the deleted characters already gone.
      auto e = st.get_entity_index_for_text_insert(x.pos, vorn::PosType::Unicode).entity_index;
      st.insert_at_entity_index(e, buf.slice(at, buf.len()), vorn::IdFull{1, static_cast<vorn::Lamport>(counter), counter});
      counter += static_cast<vorn::Counter>(x.ins_len);
    }
  }
  return s;
}

// A patch that both deletes and inserts counts as two ops, whatever its length: replacing 3
// characters with 1 adds 2 here but moves the counter in type_trace by 4.
std::size_t op_count(const Prepared& p) {
  std::size_t n = 0;
  for (const auto& x : p.patches) n += (x.del > 0) + (x.ins_len > 0);
  return n;
}

void BM_TextStateLocalTyping(benchmark::State& state) {
  const Prepared& p = prepared();
  for (auto _ : state) {
    auto s = type_trace(p);
    // This comparison sits inside the timed loop, so building the value string is part of the
    // measured time.
    if (s.get_value().as_string() != p.end) state.SkipWithError("final text differs from endContent");
    benchmark::DoNotOptimize(s);
  }
  // The rate flag gives ops per second and kInvert turns it into seconds per op: 2,000,000 ops/s
  // becomes 5e-7, that is 500 ns.
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(op_count(p)),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextStateLocalTyping)->Unit(benchmark::kMillisecond);

void BM_TextStateSnapshotWriteAndLoad(benchmark::State& state) {
  const Prepared& p = prepared();
  auto s = type_trace(p);
  std::size_t bytes = 0;
  for (auto _ : state) {
    kestrane::base::Bytes out;
    s.encode_snapshot(out);
    bytes = out.size();
    auto v = vorn::decode_text_value(out);
    auto back = vorn::RichtextContainerState::decode_snapshot(kIdx, v->first, v->second, s.style_config());
    // Runs inside the loop, so its cost counts towards the load, and the lengths are compared only
    // after it.
    back->materialize();
    if (back->len(vorn::PosType::Unicode) != s.len(vorn::PosType::Unicode)) state.SkipWithError("length differs");
    benchmark::DoNotOptimize(back);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TextStateSnapshotWriteAndLoad)->Unit(benchmark::kMillisecond);

// The floor: the same edits on a std::u32string.
void BM_PlainStringReplay(benchmark::State& state) {
  auto t = vorn::test_support::load_edit_trace(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
  for (auto _ : state) {
    // One element per code point, so the trace's positions and lengths index the string directly.
    std::u32string s;
    for (const auto& x : t->patches) {
      if (x.del > 0) s.erase(x.pos, x.del);
      if (!x.ins.empty()) s.insert(x.pos, x.ins);
    }
    if (s != t->end_content) state.SkipWithError("final text differs from endContent");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PlainStringReplay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
