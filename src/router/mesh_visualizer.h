#pragma once

// The handle's picture of the mesh: nodes, links and per-message delivery
// records, read by the statistics methods. Nothing in the library adds to
// it yet, so its readers answer over empty collections.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/transport_type.h"

namespace kestrane::router {

enum class NodeRole : std::uint8_t { Normal = 0, Relay = 1 };

struct TopologyNode {
  std::string id;
  std::string label;
  std::int32_t value_a = 0;
  std::uint64_t value_b = 0;
  std::optional<std::uint8_t> value_c;
  NodeRole role = NodeRole::Normal;
};

struct TopologyEdge {
  std::string from;
  std::string to;
  std::uint16_t value_a = 0;
  std::uint16_t value_b = 0;
  float quality = 0;
  core::TransportType transport = core::TransportType::Ble;
};

struct DeliveryRecord {
  std::optional<std::uint64_t> delivered;
  std::optional<std::uint64_t> latency_ms;
  std::string message_id;
  std::string sender;
  std::string recipient;
  std::uint64_t value_b = 0;
  std::uint32_t value_c = 0;
  std::uint8_t value_d = 0;
  std::uint8_t hops = 0;
};

struct TopologyView {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyEdge> edges;
};

class MeshVisualizer {
 public:
  void set_local_id(std::string id) { local_id_ = std::move(id); }
  const std::string& local_id() const { return local_id_; }

  TopologyView topology() const;
  std::vector<DeliveryRecord> message_stats() const { return log_; }
  // Upper median of the delivered records' hops.
  std::optional<std::uint8_t> median_hops() const;
  // Upper median over every record that carries a latency, delivered or not.
  std::optional<std::uint64_t> median_latency() const;
  float delivery_success_rate() const;

  // For tests of the readers: nothing in the library writes these.
  std::map<std::string, TopologyNode>& nodes() { return nodes_; }
  std::vector<TopologyEdge>& edges() { return edges_; }
  std::vector<DeliveryRecord>& log() { return log_; }

 private:
  std::string local_id_;
  std::map<std::string, TopologyNode> nodes_;
  std::vector<TopologyEdge> edges_;
  std::vector<DeliveryRecord> log_;
};

}  // namespace kestrane::router
