// Link peer look-ups, counts and listings against tables of 16 to 1,024
// peers on each of Wi-Fi Direct and BLE, half of them on both links: the
// look-up and the count should stay flat as the tables grow, the listing
// linear.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "base/fake_env.h"
#include "protocol_api/config/protocol_config.h"
#include "transport/ble_transport.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::transport {
namespace {

// Each listing frees its vectors at once; glibc would hand the heap top back
// to the kernel every round and the next would pay page faults that a
// long-running host does not. Keep it.
const bool kLinkBenchHeapKept = mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1;

struct Links {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  protocol::TransportRegistry registry{std::make_unique<router::DorsRouter>(env, protocol::host_default_config().dors)};
  TransportManager manager{env, registry, static_cast<router::DorsRouter&>(registry.router())};
  std::shared_ptr<WifiDirectTransport> wifi = std::make_shared<WifiDirectTransport>("me");
  std::shared_ptr<BleTransport> ble = std::make_shared<BleTransport>(env, "me");

  explicit Links(std::size_t n) {
    registry.add_transport(TransportType::WifiDirect, wifi);
    registry.add_transport(TransportType::Ble, ble);
    wifi->set_status(TransportStatus::Available);
    (void)ble->start();
    for (std::size_t i = 0; i < n; ++i) {
      (void)wifi->update_peer("peer-" + std::to_string(i));
      (void)ble->peer_discovered(BlePeer{"peer-" + std::to_string(i + n / 2), -50});
    }
  }
};

void BM_DirectLinkLookUp(benchmark::State& state) {
  Links links(static_cast<std::size_t>(state.range(0)));
  const std::string last = "peer-" + std::to_string(state.range(0) + state.range(0) / 2 - 1);
  for (auto _ : state) benchmark::DoNotOptimize(links.manager.direct_link_transport(last));
}
BENCHMARK(BM_DirectLinkLookUp)->RangeMultiplier(4)->Range(16, 1024);

void BM_MeshLinkPeerCount(benchmark::State& state) {
  Links links(static_cast<std::size_t>(state.range(0)));
  // Wi-Fi Direct is the smaller table in a real mesh; give it a handful.
  for (std::size_t i = 8; i < static_cast<std::size_t>(state.range(0)); ++i)
    links.wifi->remove_peer("peer-" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(links.manager.mesh_link_peer_count());
}
BENCHMARK(BM_MeshLinkPeerCount)->RangeMultiplier(4)->Range(16, 1024);

void BM_MeshLinkPeers(benchmark::State& state) {
  Links links(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(links.manager.mesh_link_peers());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MeshLinkPeers)->RangeMultiplier(4)->Range(16, 1024)->Complexity(benchmark::oN);

}  // namespace
}  // namespace kestrane::transport
