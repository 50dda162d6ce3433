// The data store over the engine and the sealed file store: one-character
// typing beside the engine's own, flush latency with the durable writes it
// makes, load from N delta records beside the compacted form, and the
// compaction itself.

#include <benchmark/benchmark.h>

#include "../floor.h"
#include "sealed_bench_store.h"
#include "base/env.h"
#include "data_store/data_layer.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace {

using namespace kestrane;  // NOLINT(google-build-using-namespace)

// The sealed stores and the data layer's context over their counted store.
struct Stores {
  kestrane::bench::SealedBenchStore sealed;
  data_store::DataContext ctx = kestrane::bench::bench_layer_context(sealed.counted);
};

void BM_TextInsertBesideEngineTyping(benchmark::State& state) {
  Stores s;
  data_store::DataLayer layer(true, base::system_env());
  vorn::VornDoc doc(1, *base::system_env());
  auto text = doc.get_text("t");
  std::uint32_t at = 0;
  std::uint64_t engine_at = 0;
  kestrane::bench::floor_ratio(
      state, 256, [&] { (void)layer.text_insert(s.ctx, "s", "d", "t", at++, "x"); },
      [&] { (void)text.insert_unicode(engine_at++, "x"); });
}
BENCHMARK(BM_TextInsertBesideEngineTyping);

void BM_FlushLatencyAndDurableWrites(benchmark::State& state) {
  Stores s;
  data_store::DataLayer layer(true, base::system_env());
  std::uint32_t at = 0;
  std::uint64_t flushes = 0;
  const std::uint64_t before = s.sealed.counted->writes;
  for (auto _ : state) {
    (void)layer.text_insert(s.ctx, "s", "d", "t", at++, "x");
    (void)layer.flush_doc(s.ctx, "s", "d");
    s.sealed.sync();
    ++flushes;
  }
  state.counters["writes_per_flush"] =
      flushes ? static_cast<double>(s.sealed.counted->writes - before) / static_cast<double>(flushes) : 0;
}
BENCHMARK(BM_FlushLatencyAndDurableWrites)->Unit(benchmark::kMicrosecond);

// Load with N delta records of 100 characters each, beside the same document compacted.
void BM_LoadDeltasBesideCompacted(benchmark::State& state) {
  Stores s;
  const auto n = static_cast<int>(state.range(0));
  {
    data_store::DataLayer writer(true, base::system_env());
    for (int i = 0; i < n; ++i) {
      (void)writer.text_insert(s.ctx, "s", "d", "t", static_cast<std::uint32_t>(i * 100), std::string(100, 'a'));
      (void)writer.flush_doc(s.ctx, "s", "d");
    }
    (void)writer.text_value(s.ctx, "s", "c", "t");
    for (int i = 0; i < n; ++i)
      (void)writer.text_insert(s.ctx, "s", "c", "t", static_cast<std::uint32_t>(i * 100), std::string(100, 'a'));
    (void)writer.flush_doc(s.ctx, "s", "c");
    (void)writer.compact_doc(s.ctx, s.sealed.counted, "s", "c");
  }
  kestrane::bench::floor_ratio(
      state, 1,
      [&] {
        data_store::DataLayer reader(true, base::system_env());
        benchmark::DoNotOptimize(reader.text_value(s.ctx, "s", "d", "t"));
      },
      [&] {
        data_store::DataLayer reader(true, base::system_env());
        benchmark::DoNotOptimize(reader.text_value(s.ctx, "s", "c", "t"));
      });
}
BENCHMARK(BM_LoadDeltasBesideCompacted)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_Compaction(benchmark::State& state) {
  Stores s;
  data_store::DataLayer layer(true, base::system_env());
  for (int i = 0; i < 100; ++i) {
    (void)layer.text_insert(s.ctx, "s", "d", "t", static_cast<std::uint32_t>(i * 100), std::string(100, 'a'));
    (void)layer.flush_doc(s.ctx, "s", "d");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.compact_doc(s.ctx, s.sealed.counted, "s", "d"));
    s.sealed.sync();
  }
}
BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
