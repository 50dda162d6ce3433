// The router's work per send: recording, scoring and selecting among the
// available transports, then ranking them for the fallback order.

#include <benchmark/benchmark.h>

#include "base/fake_env.h"
#include "protocol_api/config/protocol_config.h"
#include "router/dors_router.h"

namespace kestrane::router {
namespace {

// Times one routing decision: selecting a transport for a message, then ranking the same
// candidates. The message and the metrics stay fixed through a run, while a fake clock shared with
// the router moves on between decisions.
core::Message message() {
  return core::Message{core::MessageId(), core::UserId::create("alice").value(),
                       core::UserId::create("bob").value(), core::AppId::create("chat").value(),
                       core::MessagePriority::Medium, 8, 0, 0, 0, core::ContentType::Text, "hi", std::nullopt,
                       std::nullopt, {}, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                       std::nullopt};
}

// Takes n from 0 to 5, the length of `kinds`. Each further transport has a weaker signal, a longer
// queue and more failures: the third (i = 2) is Internet with -62 dBm, 6 queued and 2 failed.
AvailableTransports available(int n) {
  AvailableTransports a;
  const TransportType kinds[] = {TransportType::Ble, TransportType::WifiDirect, TransportType::Internet,
                                 TransportType::Reticulum, TransportType::Nostr};
  for (int i = 0; i < n; ++i) {
    TransportMetrics m;
    m.rssi_dbm = static_cast<std::int16_t>(-60 - i);
    m.queue_depth = static_cast<std::uint64_t>(i * 3);
    m.messages_sent = 40;
    m.messages_failed = static_cast<std::uint32_t>(i);
    m.battery_level = 60;
    a[kinds[i]] = m;
  }
  return a;
}

void BM_SelectPerSend(benchmark::State& state) {
  auto env = std::make_shared<base::FakeEnv>();
  DorsRouter router(env, protocol::host_default_config().dors);
  const core::Message m = message();
  const AvailableTransports a = available(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Simulated time advances 10 ms per decision, so 100 iterations span one second whatever the
    // real speed.
    env->advance_ms(10);
    benchmark::DoNotOptimize(router.select_transport(m, a));
    benchmark::DoNotOptimize(router.rank_transports(m, a));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectPerSend)->Arg(1)->Arg(3)->Arg(5);

}  // namespace
}  // namespace kestrane::router
