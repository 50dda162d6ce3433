/*
 * Turns protocol events into a graph of nodes and links plus a log of tracked sends, and derives
 * medians and a success rate from that log. Control enters through observe(), which picks one
 * branch per event and hands it to the link, distance, role or delivery helpers. These share
 * node(), which makes entries under the size limit and may return null. Records are found through
 * an index of serials that stays valid when old records are dropped from the front of the log.
 */
#include "router/mesh_visualizer.h"

#include <algorithm>

#include "protocol_api/event/message_events.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_api/event/transport_events.h"
#include "protocol_api/ports/transport_link.h"

namespace kestrane::router {
namespace {

namespace ev = protocol::event;

// Events name a transport as "wifiDirect", the neighbour feeds as "WiFiDirect".
std::optional<core::TransportType> visualized_transport(std::string_view name) {
  using base::json::NamedEnum;
  // The position is cast straight to the enum, so the table has to list the names in enum order
  // from 0.
  const auto& names = NamedEnum<core::TransportType>::kNames;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto kind = static_cast<core::TransportType>(i);
    if (name == names[i] || name == protocol::transport_display_name(kind)) return kind;
  }
  return std::nullopt;
}

// The signal scale of the router's scoring: -100 dBm and below 0, -50 and above 1.
float link_quality(std::optional<std::int16_t> rssi) {
  if (!rssi) return 1.0f;
  // For example, -75 dBm gives 25 / 50 = 0.5, while -30 gives 1.4 and is cut to 1.
  return std::clamp((static_cast<float>(*rssi) + 100.0f) / 50.0f, 0.0f, 1.0f);
}

// A message that took no relays came from one hop away. 255 stays 255, since adding one would wrap
// to 0, the distance of this device.
std::uint8_t hops_away(std::uint8_t relays) { return relays == UINT8_MAX ? relays : static_cast<std::uint8_t>(relays + 1); }

}  // namespace

void MeshVisualizer::set_local_id(std::string id) {
  if (id == local_id_) return;
  const std::string before = std::exchange(local_id_, std::move(id));
  for (auto& e : edges_)
    if (e.from == before) e.from = local_id_;
  if (local_id_.empty()) return;
  // The old node is taken out before the new one is asked for, which frees a slot, so even a full
  // table can hold the renamed node. The relay count is added because the new id may already have
  // a node of its own.
  TopologyNode moved;
  if (auto it = nodes_.find(before); !before.empty() && it != nodes_.end()) {
    moved = std::move(it->second);
    nodes_.erase(it);
  }
  if (TopologyNode* self = node(local_id_)) {
    self->role = moved.role;
    self->value_b += moved.value_b;
    self->value_c = 0;
  }
}

TopologyNode* MeshVisualizer::node(const std::string& id) {
  // Looked up before the limit is tested, so a full table still updates the nodes it has.
  if (auto it = nodes_.find(id); it != nodes_.end()) return &it->second;
  if (id.empty() || nodes_.size() >= kVisualizerMaxNodes) return nullptr;
  TopologyNode& n = nodes_[id];
  n.id = id;
  if (id == local_id_) n.value_c = 0;
  return &n;
}

void MeshVisualizer::link_up(const std::string& peer, core::TransportType transport, std::optional<std::int16_t> rssi) {
  if (peer.empty() || peer == local_id_) return;
  TopologyNode* n = node(peer);
  if (n == nullptr) return;
  n->label = std::string(protocol::transport_display_name(transport));
  // Without a reading the node keeps its last level, although the edge's quality goes to 1.
  if (rssi) n->value_a = *rssi;
  n->value_c = 1;
  // A peer has one edge per transport, so a repeated sighting refreshes the edge of its own
  // transport and adds no second one.
  auto same = [&](const TopologyEdge& e) { return e.to == peer && e.transport == transport; };
  if (auto it = std::find_if(edges_.begin(), edges_.end(), same); it != edges_.end()) {
    it->from = local_id_;
    it->quality = link_quality(rssi);
    return;
  }
  if (edges_.size() >= kVisualizerMaxEdges) return;
  TopologyEdge e;
  e.from = local_id_;
  e.to = peer;
  e.quality = link_quality(rssi);
  e.transport = transport;
  edges_.push_back(std::move(e));
}

void MeshVisualizer::link_lost(const std::string& peer) {
  // The edges of all transports go at once, and the node's known distance goes with the node.
  std::erase_if(edges_, [&](const TopologyEdge& e) { return e.to == peer; });
  if (auto it = nodes_.find(peer); it != nodes_.end() && peer != local_id_) nodes_.erase(it);
}

DeliveryRecord* MeshVisualizer::record_of(const std::string& message_id) {
  if (index_stale_) {
    // The newest record of an id wins, as a search from the back would find.
    index_.clear();
    for (std::size_t i = 0; i < log_.size(); ++i) index_[log_[i].message_id] = first_serial_ + i;
    index_stale_ = false;
  }
  auto it = index_.find(message_id);
  if (it == index_.end()) return nullptr;
  // The position is the serial less that of the front record: once 256 records were dropped,
  // serial 300 sits at 44. The pointer holds until the log next changes.
  return &log_[static_cast<std::size_t>(it->second - first_serial_)];
}

void MeshVisualizer::track(const std::string& message_id, const std::string& sender, const std::string& recipient,
                           std::int64_t sent_ms) {
  // This lookup also rebuilds a stale index, which the steps below rely on.
  if (record_of(message_id) != nullptr) return;
  if (log_.size() >= kVisualizerMaxRecords) {
    // At 1024 records the oldest 256 go together, so the vector is not shifted for each new
    // message.
    constexpr std::size_t dropped = kVisualizerMaxRecords / 4;
    for (std::size_t i = 0; i < dropped; ++i) {
      auto at = index_.find(log_[i].message_id);
      // After the log was handed out, an id may occur twice; its entry then points at the newer
      // record and has to stay.
      if (at != index_.end() && at->second == first_serial_ + i) index_.erase(at);
    }
    log_.erase(log_.begin(), log_.begin() + dropped);
    first_serial_ += dropped;
  }
  // Set before the push, while the size still equals the new record's position.
  index_[message_id] = first_serial_ + log_.size();
  DeliveryRecord r;
  r.message_id = message_id;
  r.sender = sender;
  r.recipient = recipient;
  r.value_b = sent_ms > 0 ? static_cast<std::uint64_t>(sent_ms) : 0;
  log_.push_back(std::move(r));
  node(recipient);
}

void MeshVisualizer::track_delivered(const ev::MessageDelivered& e, std::int64_t now_ms) {
  DeliveryRecord* it = record_of(e.message_id);
  if (it == nullptr || it->delivered) return;
  // A time of 0 or less is stored as 0 and still counts as delivered, because the optional holds a
  // value.
  it->delivered = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  it->latency_ms = e.latency_ms;
  it->hops = e.hop_count;
  if (auto t = visualized_transport(e.transport)) it->value_d = static_cast<std::uint8_t>(*t);
  heard_from(it->recipient, e.hop_count);
}

void MeshVisualizer::heard_from(const std::string& peer, std::uint8_t hop_count) {
  if (peer == local_id_) return;
  TopologyNode* n = node(peer);
  if (n == nullptr) return;
  const std::uint8_t away = hops_away(hop_count);
  // Keeps the shortest distance heard: after 3, a message from 5 away changes nothing.
  if (!n->value_c || *n->value_c > away) n->value_c = away;
}

void MeshVisualizer::set_local_role(NodeRole role) {
  // While the local id is empty, node() makes no entry for it and the role change is dropped.
  if (TopologyNode* self = node(local_id_)) self->role = role;
}

void MeshVisualizer::observe(const protocol::ProtocolEvent& event, std::int64_t now_ms) {
  if (const auto* e = event.get<ev::MessageSent>()) {
    // Only a message that waits for an acknowledgement can ever count as delivered.
    if (e->requires_ack) track(e->message_id, e->sender, e->recipient, e->timestamp);
  } else if (const auto* e = event.get<ev::MessageDeferred>()) {
    // A message for a recipient out of reach leaves through the mesh without a "sent".
    track(e->message_id, local_id_, e->recipient, now_ms);
  } else if (const auto* e = event.get<ev::MessageDelivered>()) {
    track_delivered(*e, now_ms);
  } else if (const auto* e = event.get<ev::MessageReceived>()) {
    heard_from(e->sender, e->hop_count);
  } else if (const auto* e = event.get<ev::MessageRelayed>()) {
    if (TopologyNode* self = node(local_id_)) ++self->value_b;
    node(e->sender);
    node(e->recipient);
  } else if (const auto* e = event.get<ev::NeighborDiscovered>()) {
    if (auto t = visualized_transport(e->transport)) link_up(e->peer_id, *t, e->rssi);
  } else if (const auto* e = event.get<ev::NeighborLost>()) {
    link_lost(e->peer_id);
  } else if (event.get<ev::RelayPromoted>() != nullptr) {
    set_local_role(NodeRole::Relay);
  } else if (event.get<ev::RelayDemoted>() != nullptr || event.get<ev::RelayDemotedBattery>() != nullptr) {
    set_local_role(NodeRole::Normal);
  }
}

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
  // With hops 1, 2, 3 and 5 this picks index 2, so 3.
  return hops[hops.size() / 2];
}

std::optional<std::uint64_t> MeshVisualizer::median_latency() const {
  std::vector<std::uint64_t> latencies;
  for (const auto& r : log_)
    if (r.latency_ms) latencies.push_back(*r.latency_ms);
  if (latencies.empty()) return std::nullopt;
  // Sorts a copy, since the log's own order has to match the serials.
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() / 2];
}

float MeshVisualizer::delivery_success_rate() const {
  // Avoids 0 / 0. Records still waiting count in the total, so 3 delivered of 4 give 0.75.
  if (log_.empty()) return 0.0f;
  const auto delivered = std::count_if(log_.begin(), log_.end(), [](const DeliveryRecord& r) { return r.delivered.has_value(); });
  return static_cast<float>(delivered) / static_cast<float>(log_.size());
}

}  // namespace kestrane::router
