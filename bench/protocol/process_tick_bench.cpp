// Cost of one process tick: idle, and with full tables.

#include <benchmark/benchmark.h>

#include "protocol/protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;

void run_ticks(benchmark::State& state, CoreFixture& f) {
  for (auto _ : state) {
    f.env->advance_ms(1);
    auto r = f.core->process_tick();
    benchmark::DoNotOptimize(r);
  }
}

void BM_IdleTick(benchmark::State& state) {
  CoreFixture f;
  f.add_transport(TransportType::Ble);
  f.start();
  run_ticks(state, f);
}
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMicrosecond);

// 500 outbox entries, 1,000 pending acknowledgements and 5,000 remembered ids,
// none of them due: the tick walks every table and finds nothing to do.
void BM_FullTablesTick(benchmark::State& state) {
  CoreFixture f;
  f.add_transport(TransportType::Ble);
  f.start();
  const std::int64_t now = f.env->wall_clock_ms();
  for (std::uint32_t i = 0; i < 500; ++i) {
    core::Message m = testing::make_message(i, "peer-" + std::to_string(i % 40));
    f.core->outbox().admit(OutboxEntry{m, 1, now, now, TransportType::Ble, false});
  }
  for (std::uint32_t i = 0; i < 1'000; ++i) {
    f.factory.acks->track(testing::make_id(i));
    f.factory.acks->entries[testing::make_id(i)].deadline_ms = now + 3'600'000;
  }
  f.factory.dedup->tracked = 5'000;
  for (std::uint32_t i = 0; i < 64; ++i) f.core->peers().mark_seen("peer-" + std::to_string(i), f.env->monotonic_ns());
  run_ticks(state, f);
}
BENCHMARK(BM_FullTablesTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrane::protocol
