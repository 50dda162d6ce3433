// Importing the automerge-paper editing trace as one update body into an
// empty op log, the stored size per op, the rollback of a 10,000-change
// import over small and large histories, and history queries over the
// trace: lamport lookups in a store opened from bytes, and the causal walk.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/oplog_fixture.h"

namespace vorn {
namespace {

using Bytes = kestrane::base::Bytes;
using testing::commit;
using testing::LocalEdit;

constexpr PeerID kAuthor = 1, kOther = 2;

std::string read_gz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

struct Trace {
  std::unique_ptr<OpLog> log;
  std::size_t patches = 0;
  Bytes body;
};

// One change per transaction of the trace: a delete and an insert per patch.
const Trace& automerge_paper() {
  static Trace trace = [] {
    Trace t;
    t.log = std::make_unique<OpLog>(EngineArena{});
    auto json = nlohmann::json::parse(read_gz(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz"));
    std::int64_t ts = 0;
    Counter deleted_from = 0;
    for (const auto& txn : json["txns"]) {
      std::vector<LocalEdit> edits;
      for (const auto& p : txn["patches"]) {
        auto pos = p[0].get<std::uint32_t>();
        auto del = p[1].get<std::int64_t>();
        auto text = p[2].get<std::string>();
        if (del > 0) edits.push_back({LocalEdit::Kind::TextDelete, "", deleted_from++, pos, del});
        if (!text.empty()) edits.push_back({LocalEdit::Kind::TextInsert, text, 0, pos, 0});
        ++t.patches;
      }
      if (!edits.empty()) commit(*t.log, kAuthor, edits, ++ts);
    }
    t.body = testing::updates_from(*t.log, {});
    return t;
  }();
  return trace;
}

void BM_ImportAutomergePaper(benchmark::State& state) {
  const Trace& t = automerge_paper();
  std::size_t stored = 0;
  std::int64_t ops = 0;
  for (auto _ : state) {
    OpLog log(EngineArena{});
    auto r = log.import_updates(t.body);
    if (!r) state.SkipWithError(r.error().display().c_str());
    log.discard_import_rollback();
    ops = log.op_count();
    state.PauseTiming();
    stored = log.change_store().encode_all(log.vv(), log.frontiers()).size();
    state.ResumeTiming();
  }
  state.counters["patches"] = static_cast<double>(t.patches);
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["body_bytes"] = static_cast<double>(t.body.size());
  state.counters["stored_bytes_per_op"] = static_cast<double>(stored) / static_cast<double>(ops);
}
BENCHMARK(BM_ImportAutomergePaper)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,000 changes of another peer on top of `base`'s history.
Bytes ten_thousand_changes(OpLog& base) {
  OpLog other(EngineArena{});
  auto r = other.import_updates(testing::updates_from(base, {}));
  if (!r) return {};
  other.discard_import_rollback();
  VersionVector before = other.vv();
  for (int i = 0; i < 10'000; ++i)
    commit(other, kOther, {{LocalEdit::Kind::TextInsert, "z", 0, static_cast<std::uint32_t>(i), 0}}, 1'000'000 + i);
  return testing::updates_from(other, before);
}

// Rollback after importing 10,000 changes; arg 0 over a history of 100
// changes, arg 1 over the whole trace.
void BM_RollbackTenThousandChanges(benchmark::State& state) {
  const Trace& t = automerge_paper();
  OpLog small(EngineArena{});
  for (int i = 0; i < 100; ++i) commit(small, kAuthor, {{LocalEdit::Kind::TextInsert, "a", 0, 0, 0}}, i + 1);
  const Bytes& base_body = state.range(0) == 0 ? testing::updates_from(small, {}) : t.body;
  OpLog& source = state.range(0) == 0 ? small : *t.log;
  Bytes extra = ten_thousand_changes(source);
  OpLog log(EngineArena{});
  if (!log.import_updates(base_body)) state.SkipWithError("base import failed");
  log.discard_import_rollback();
  for (auto _ : state) {
    state.PauseTiming();
    auto r = log.import_updates(extra);
    if (!r || r->applied.empty()) state.SkipWithError("import failed");
    state.ResumeTiming();
    log.rollback_import();
  }
  state.counters["history_ops"] = static_cast<double>(log.op_count());
}
BENCHMARK(BM_RollbackTenThousandChanges)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(5);

// Lamport lookups in a store just opened from bytes, where every block is
// only stored: the first lookup reads block headers and parses one block.
void BM_IdOfLamportInStoredHistory(benchmark::State& state) {
  const Trace& t = automerge_paper();
  auto bytes = t.log->change_store().encode_all(t.log->vv(), t.log->frontiers());
  const Lamport last = static_cast<Lamport>(t.log->vv().get(kAuthor) - 1);
  std::size_t parsed_blocks = 0;
  Lamport target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OpLog log(EngineArena{});
    if (!log.init_from_change_store(SharedBytes::copy_of(bytes))) state.SkipWithError("reopen failed");
    target = (target + 7919) % last;
    state.ResumeTiming();
    if (!log.id_of_lamport(kAuthor, target)) state.SkipWithError("lamport not found");
    state.PauseTiming();
    parsed_blocks = log.change_store().blocks().size();
    state.ResumeTiming();
  }
  state.counters["stored_blocks"] = static_cast<double>(t.log->change_store().blocks().size());
  state.counters["blocks_in_memory_after"] = static_cast<double>(parsed_blocks);
}
BENCHMARK(BM_IdOfLamportInStoredHistory)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Every change of the trace in causal order from the empty version, with
// the version before each; and every op of its text container.
void BM_CausalWalkAutomergePaper(benchmark::State& state) {
  const Trace& t = automerge_paper();
  OpLog& log = *t.log;
  std::int64_t steps = 0;
  for (auto _ : state) {
    steps = 0;
    if (state.range(0) == 0) {
      auto it = log.iter_changes_causally({}, {}, log.vv(), log.frontiers());
      while (auto step = it.iter.next()) ++steps;
    } else {
      ContainerIdx text = testing::root(log, "t", ContainerType::text());
      visit_container_ops(log, log.vv(), text, [&](const VersionVector&, const RichOp&) { ++steps; });
    }
    benchmark::DoNotOptimize(steps);
  }
  state.counters["visited"] = static_cast<double>(steps);
  state.counters["ops"] = static_cast<double>(log.op_count());
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(log.op_count()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CausalWalkAutomergePaper)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vorn
