#pragma once

// The handle's picture of the mesh: nodes, links and per-message delivery
// records, read by the statistics methods. It is fed the protocol's own
// events (sends, deliveries, relays, neighbours coming and going), so its
// readers answer from live traffic; every collection is bounded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/transport_type.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::router {

enum class NodeRole : std::uint8_t { Normal = 0, Relay = 1 };

// value_a: the last signal level heard from a neighbour (dBm, 0 unknown);
// value_b: frames this device relayed (local node only); value_c: hops
// away (0 for this device, absent while unknown).
struct TopologyNode {
  std::string id;
  std::string label;
  std::int32_t value_a = 0;
  std::uint64_t value_b = 0;
  std::optional<std::uint8_t> value_c;
  NodeRole role = NodeRole::Normal;
};

// A link from this device to a neighbour; quality 0..1 from the signal level
// (1 when the link reports none).
struct TopologyEdge {
  std::string from;
  std::string to;
  std::uint16_t value_a = 0;
  std::uint16_t value_b = 0;
  float quality = 0;
  core::TransportType transport = core::TransportType::Ble;
};

// One message this device sent awaiting an acknowledgement: delivered is the
// wall-clock ms of its acknowledgement, value_b the send's timestamp.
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

inline constexpr std::size_t kVisualizerMaxNodes = 1024;
inline constexpr std::size_t kVisualizerMaxEdges = 4096;
inline constexpr std::size_t kVisualizerMaxRecords = 1024;

class MeshVisualizer {
 public:
  // This device's node; links recorded before it was known are re-homed.
  void set_local_id(std::string id);
  const std::string& local_id() const { return local_id_; }

  // Takes what an event says about the mesh; other events change nothing.
  void observe(const protocol::ProtocolEvent& event, std::int64_t now_ms);

  TopologyView topology() const;
  std::vector<DeliveryRecord> message_stats() const { return log_; }
  // Upper median of the delivered records' hops.
  std::optional<std::uint8_t> median_hops() const;
  // Upper median over every record that carries a latency, delivered or not.
  std::optional<std::uint64_t> median_latency() const;
  float delivery_success_rate() const;

  // For tests of the readers.
  std::map<std::string, TopologyNode>& nodes() { return nodes_; }
  std::vector<TopologyEdge>& edges() { return edges_; }
  std::vector<DeliveryRecord>& log() {
    index_stale_ = true;
    return log_;
  }

 private:
  // The node of that id, made when there is room; null when the table is full.
  TopologyNode* node(const std::string& id);
  void link_up(const std::string& peer, core::TransportType transport, std::optional<std::int16_t> rssi);
  void link_lost(const std::string& peer);
  DeliveryRecord* record_of(const std::string& message_id);
  // A message of this device that awaits its acknowledgement; tracked once.
  void track(const std::string& message_id, const std::string& sender, const std::string& recipient,
             std::int64_t sent_ms);
  void track_delivered(const protocol::event::MessageDelivered& e, std::int64_t now_ms);
  void heard_from(const std::string& sender, std::uint8_t hop_count);
  void set_local_role(NodeRole role);

  std::string local_id_;
  std::map<std::string, TopologyNode> nodes_;
  std::vector<TopologyEdge> edges_;
  std::vector<DeliveryRecord> log_;
  // Where each tracked message's record is: its serial, counted from the
  // first record ever kept (`first_serial_` is that of log_.front()). Every
  // sent and every delivered message looks its record up. Rebuilt when the
  // log was handed out for change.
  std::unordered_map<std::string, std::uint64_t> index_;
  std::uint64_t first_serial_ = 0;
  bool index_stale_ = false;
};

}  // namespace kestrane::router
