#include "router/mesh_visualizer.h"

#include <algorithm>

namespace kestrane::router {

TopologyView MeshVisualizer::topology() const {
  TopologyView v;
  v.nodes.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) v.nodes.push_back(node);
  v.edges = edges_;
  return v;
}

std::optional<std::uint8_t> MeshVisualizer::median_hops() const {
  std::vector<std::uint8_t> hops;
  for (const auto& r : log_)
    if (r.delivered) hops.push_back(r.hops);
  if (hops.empty()) return std::nullopt;
  std::sort(hops.begin(), hops.end());
  return hops[hops.size() / 2];
}

std::optional<std::uint64_t> MeshVisualizer::median_latency() const {
  std::vector<std::uint64_t> latencies;
  for (const auto& r : log_)
    if (r.latency_ms) latencies.push_back(*r.latency_ms);
  if (latencies.empty()) return std::nullopt;
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() / 2];
}

float MeshVisualizer::delivery_success_rate() const {
  if (log_.empty()) return 0.0f;
  const auto delivered = std::count_if(log_.begin(), log_.end(), [](const DeliveryRecord& r) { return r.delivered.has_value(); });
  return static_cast<float>(delivered) / static_cast<float>(log_.size());
}

}  // namespace kestrane::router
