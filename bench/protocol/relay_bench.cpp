// Relay and custody hot paths: forwarding a full relay queue in one tick's
// step, and the pending-decryption queue at 10,000 entries.

#include <benchmark/benchmark.h>

#include "protocol/decryption_queue.h"
#include "protocol/protocol_fakes.h"
#include "relay/relay_forwarding.h"
#include "relay/relay_module.h"

namespace kestrane::protocol {
namespace {

constexpr std::size_t kDueEntries = 256;
constexpr std::uint32_t kPendingEntries = 10'000;
constexpr std::uint64_t kMsNs = 1'000'000;

ProtocolConfig relay_bench_config() {
  ProtocolConfig c = testing::valid_config();
  c.user_id = "relay";
  c.mesh_relay.fanout = 3;
  c.mesh_relay.burst = 1e9f;
  c.mesh_relay.rate_per_sec = 1e9f;
  c.mesh_relay.queue_capacity = kDueEntries;
  return c;
}

// A core with 3 link peers and 256 frames to put in its relay queue.
struct FullRelayQueue {
  testing::CoreFixture f{relay_bench_config()};
  std::vector<core::Message> frames;

  explicit FullRelayQueue(bool running) {
    if (running) {
      f.add_transport(TransportType::Ble);
      f.start();
    }
    f.factory.transports->links = {LinkNeighbor{"n1", -50, TransportType::Ble},
                                   LinkNeighbor{"n2", -60, TransportType::Ble},
                                   LinkNeighbor{"n3", std::nullopt, TransportType::WifiDirect}};
    for (std::uint32_t i = 0; i < kDueEntries; ++i)
      frames.push_back(testing::make_message(i, "zoe-" + std::to_string(i % 16)));
  }
  // Fills the queue again, all due now; returns now.
  std::uint64_t refill() {
    f.factory.transports->link_sends.clear();
    f.log.clear();  // the recording listener's copies are not the library's cost
    auto& queue = f.relay_module->relay_state().queue();
    queue.clear();
    const std::uint64_t now = f.env->monotonic_ns();
    for (const auto& m : frames)
      queue.push_back(router::RelayQueueEntry{m, {}, std::string("alice"), std::nullopt, std::nullopt, now});
    return now;
  }
  std::uint64_t left_queue() { return kDueEntries - f.relay_module->relay_state().queue().size(); }
};

// 256 due frames, 3 link peers: the frames that left the queue, per second of the call.
void BM_ForwardFullRelayQueue(benchmark::State& state) {
  FullRelayQueue q(false);
  std::uint64_t forwarded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t now = q.refill();
    state.ResumeTiming();
    q.f.relay_module->forward_queued_frames(now);
    forwarded += q.left_queue();
    q.f.env->advance_ms(1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(forwarded));
}
BENCHMARK(BM_ForwardFullRelayQueue)->Unit(benchmark::kMicrosecond);

// The same full queue through one whole process() tick of a running core.
void BM_ProcessTickFullRelayQueue(benchmark::State& state) {
  FullRelayQueue q(true);
  std::uint64_t forwarded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    q.refill();
    state.ResumeTiming();
    benchmark::DoNotOptimize(q.f.core->process_tick());
    forwarded += q.left_queue();
    q.f.env->advance_ms(1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(forwarded));
}
BENCHMARK(BM_ProcessTickFullRelayQueue)->Unit(benchmark::kMicrosecond);

PendingQueueConfig pending_config() {
  return PendingQueueConfig{kPendingEntries, kPendingEntries, 4'194'304, 33'554'432, 60'000, OverflowPolicy::DropOldest};
}

std::vector<core::Message> pending_messages() {
  std::vector<core::Message> out;
  for (std::uint32_t i = 0; i < kPendingEntries; ++i) {
    core::Message m = testing::make_message(i, "bob");
    m.content = "__MLS_ENC__ciphertext-of-some-length";
    out.push_back(std::move(m));
  }
  return out;
}

std::string peer_of(std::uint32_t i) { return "peer-" + std::to_string(i % 100); }

void BM_PendingQueueEnqueue10k(benchmark::State& state) {
  const auto messages = pending_messages();
  for (auto _ : state) {
    DecryptionQueue q(pending_config());
    for (std::uint32_t i = 0; i < kPendingEntries; ++i) {
      auto o = q.enqueue(peer_of(i), messages[i], TransportType::Ble, i);
      benchmark::DoNotOptimize(o);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPendingEntries);
}
BENCHMARK(BM_PendingQueueEnqueue10k)->Unit(benchmark::kMillisecond);

// Every entry aged out, swept in tick-sized batches of 256.
void BM_PendingQueueExpire10k(benchmark::State& state) {
  const auto messages = pending_messages();
  for (auto _ : state) {
    state.PauseTiming();
    DecryptionQueue q(pending_config());
    for (std::uint32_t i = 0; i < kPendingEntries; ++i) q.enqueue(peer_of(i), messages[i], std::nullopt, 0);
    state.ResumeTiming();
    while (!q.expire_global(60'000 * kMsNs, 256).empty()) {
    }
    benchmark::DoNotOptimize(q.total_count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPendingEntries);
}
BENCHMARK(BM_PendingQueueExpire10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrane::protocol
