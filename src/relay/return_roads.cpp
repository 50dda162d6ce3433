#include "relay/return_roads.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "delivery/ack_routing.h"
#include "protocol_api/message/mesh_resend.h"

namespace kestrane::relay {
namespace {

const std::string kAckForKey(delivery::kAckFor);

}  // namespace

const std::string* acknowledged_id_text(const core::Message& m) {
  auto it = m.metadata.find(kAckForKey);
  return it == m.metadata.end() ? nullptr : &it->second;
}

void ReturnRoads::expire(std::uint64_t now_ns) {
  while (!oldest_first_.empty()) {
    auto it = roads_.find(oldest_first_.front());
    if (it != roads_.end() && now_ns - it->second.noted_at_ns < kReturnRoadKeepNs &&
        roads_.size() <= kReturnRoadsCapacity)
      return;
    if (it != roads_.end()) roads_.erase(it);
    oldest_first_.pop_front();
  }
}

ReturnRoads::Road& ReturnRoads::touch(const core::MessageId& id, std::uint64_t now_ns) {
  auto [it, fresh] = roads_.try_emplace(id);
  Road& road = it->second;
  if (fresh) {
    oldest_first_.push_back(id);
    road.age = std::prev(oldest_first_.end());
  } else {
    oldest_first_.splice(oldest_first_.end(), oldest_first_, road.age);
  }
  road.noted_at_ns = now_ns;
  return road;
}

const ReturnRoads::Road* ReturnRoads::live(const core::MessageId& id, std::uint64_t now_ns) const {
  auto it = roads_.find(id);
  if (it == roads_.end() || now_ns - it->second.noted_at_ns >= kReturnRoadKeepNs) return nullptr;
  return &it->second;
}

void ReturnRoads::note(const core::MessageId& id, const std::string& from, std::uint64_t now_ns) {
  if (from.empty()) return;
  Road& road = touch(id, now_ns);
  if (std::find(road.hops.begin(), road.hops.end(), from) == road.hops.end() && road.hops.size() < kReturnRoadHops)
    road.hops.push_back(from);
  expire(now_ns);
}

std::vector<std::string> ReturnRoads::toward_sender(const core::MessageId& id, std::uint64_t now_ns) const {
  const Road* road = live(id, now_ns);
  return road ? road->hops : std::vector<std::string>{};
}

void ReturnRoads::keep_ack(const core::MessageId& id, const core::Message& ack, std::uint64_t now_ns) {
  Road& road = touch(id, now_ns);
  road.ack = ack;
  expire(now_ns);
}

std::optional<core::Message> ReturnRoads::ack_to_hand_back(const core::MessageId& id, std::uint32_t handoff,
                                                         std::uint64_t now_ns) {
  auto it = roads_.find(id);
  if (it == roads_.end() || !it->second.ack || now_ns - it->second.noted_at_ns >= kReturnRoadKeepNs)
    return std::nullopt;
  Road& road = it->second;
  const std::uint32_t number = handoff == std::numeric_limits<std::uint32_t>::max() ? handoff : handoff + 1;
  if (number <= road.answered) return std::nullopt;
  road.answered = number;
  return protocol::with_mesh_resend(*road.ack, number);
}

}  // namespace kestrane::relay
