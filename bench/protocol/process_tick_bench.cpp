// Cost of one process tick: idle, and with full tables.

#include <benchmark/benchmark.h>

#include "protocol/protocol_fakes.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;

// Times process_tick on a core with empty tables, with tables filled through fakes, and with
// tables held by the real reliability classes. Setup adds a transport, starts the core and fills
// the tables before the loop begins. Each iteration moves a fake clock by 1 ms and then ticks, so
// time passes without waiting and the entries stay far from their deadlines. The first two
// benchmarks share this loop; the last builds its own core and repeats it.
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
    // Spreads the messages over 40 recipients: 500 entries give peer-0 to peer-19 thirteen each
    // and the other twenty peers twelve.
    core::Message m = testing::make_message(i, "peer-" + std::to_string(i % 40));
    f.core->owners().send_road.outbox().admit(delivery::OutboxEntry{m, 1, now, now, TransportType::Ble, false});
  }
  for (std::uint32_t i = 0; i < 1'000; ++i) {
    f.factory.acks->track(testing::make_id(i));
    // Overrides the deadline that track set. At 1 ms per tick an hour lasts 3,600,000 iterations,
    // so nothing expires while the timing runs.
    f.factory.acks->entries[testing::make_id(i)].deadline_ms = now + 3'600'000;
  }
  // The fake filter is only told a count; no ids are inserted here, unlike in the benchmark with
  // the real classes.
  f.factory.dedup->tracked = 5'000;
  // Covers the 40 outbox recipients and 24 further peers that have no message waiting. These times
  // come from the monotonic clock, while the outbox entries above use the wall clock.
  for (std::uint32_t i = 0; i < 64; ++i)
    f.core->owners().peers.mark_seen("peer-" + std::to_string(i), f.env->monotonic_ns());
  run_ticks(state, f);
}
BENCHMARK(BM_FullTablesTick)->Unit(benchmark::kMicrosecond);

// The reliability tables the handle builds (acknowledgements, retries,
// deduplication); the router and the transport sender stay fakes.
class RealReliabilityFactory final : public ComponentFactory {
 public:
  explicit RealReliabilityFactory(std::shared_ptr<base::FakeEnv> env) : env_(std::move(env)), fakes_(*env_) {}
  std::unique_ptr<RouteScorer> make_router(const DorsConfig& c) override { return fakes_.make_router(c); }
  std::unique_ptr<TransportSender> make_transport_sender(TransportRegistry& r) override {
    return fakes_.make_transport_sender(r);
  }
  std::unique_ptr<AckTracker> make_ack_manager(std::uint64_t timeout_ms, std::uint64_t max_pending) override {
    return std::make_unique<reliability::AckManager>(env_, timeout_ms, static_cast<std::size_t>(max_pending));
  }
  std::unique_ptr<RetrySchedule> make_retry_queue(const RetryConfig& c) override {
    return std::make_unique<reliability::RetryQueue>(env_, c);
  }
  std::unique_ptr<DuplicateFilter> make_deduplicator(const DedupConfig& c) override {
    return std::make_unique<reliability::Deduplicator>(env_, c);
  }

 private:
  // Must stay declared before fakes_: members are initialised in declaration order, and fakes_ is
  // built from *env_.
  std::shared_ptr<base::FakeEnv> env_;
  testing::FakeFactory fakes_;
};

// The same full tables held by the real classes: 500 outbox entries, 1,000
// acknowledgements an hour from their deadline, 5,000 remembered ids.
void BM_FullTablesTickRealReliability(benchmark::State& state) {
  // The core, the factory and the real tables share this one clock, so a single advance in the
  // loop moves time for all of them.
  auto env = std::make_shared<base::FakeEnv>();
  RealReliabilityFactory factory(env);
  auto made = ProtocolCore::create(testing::valid_config(), env, factory);
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  // The first dereference unwraps the result and the second the pointer it holds. core is only a
  // reference, so made has to stay in scope.
  ProtocolCore& core = **made;
  core.owners().transports.add_transport(
      TransportType::Ble, std::make_shared<testing::FakeTransportLink>(TransportStatus::Available));
  if (!core.start()) {
    state.SkipWithError("start failed");
    return;
  }
  const std::int64_t now = env->wall_clock_ms();
  for (std::uint32_t i = 0; i < 500; ++i) {
    core::Message m = testing::make_message(i, "peer-" + std::to_string(i % 40));
    core.owners().send_road.outbox().admit(delivery::OutboxEntry{m, 1, now, now, TransportType::Ble, false});
  }
  // Passes the hour as the timeout here, where the fake tracker had its deadline field
  // overwritten.
  for (std::uint32_t i = 0; i < 1'000; ++i) (void)core.owners().send_road.acks().track(testing::make_id(i), 3'600'000);
  // The offset gives ids 100,000 to 104,999, clear of the 0 to 999 used for messages and
  // acknowledgements, so the remembered ids are separate ones.
  for (std::uint32_t i = 0; i < 5'000; ++i)
    (void)core.owners().seen.filter().check_and_record_inbound(
        core::display_message_id(testing::make_id(100'000 + i)));
  for (std::uint32_t i = 0; i < 64; ++i)
    core.owners().peers.mark_seen("peer-" + std::to_string(i), env->monotonic_ns());
  for (auto _ : state) {
    env->advance_ms(1);
    auto r = core.process_tick();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FullTablesTickRealReliability)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrane::protocol
