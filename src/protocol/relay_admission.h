#pragma once

// Whether and when this node carries a received frame addressed to someone
// else onward: duplicates, the relay setting and battery, the link peer's
// budget, hop and TTL bounds by mesh density, queue capacity by priority,
// and a jittered, battery-biased due time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/env.h"
#include "core/message.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/transport_link.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"
#include "router/mesh_relay_state.h"

namespace kestrane::protocol {

inline constexpr const char* kRelayAdmissionTarget = "kestrane::protocol::receive";
inline constexpr std::uint8_t kMaxRelayHopCount = 15;

enum class RelayDropReason { NarrowedByDuplicate, HopLimitReached, PeerRateLimited, QueueFull };
const char* relay_drop_reason_name(RelayDropReason reason);

// What admission reads (settings, battery, mesh degree, clock) and the relay
// state it queues into.
struct RelayAdmissionContext {
  router::MeshRelayState& relay;
  const TransportRegistry& transports;
  const TransportSender& sender;
  const ProtocolConfig& config;
  base::Env& env;
  const std::string& local_user_id;
};

// Called by the receive road for every candidate; nothing is returned.
void admit_relay_candidate(const RelayAdmissionContext& ctx, const core::Message& candidate, TransportType arrival,
                           const std::optional<std::string>& transport_peer_id);

// The forward delay in ms for a frame id at mesh degree `degree`.
std::uint64_t relay_forward_delay_ms(const RelayAdmissionContext& ctx, const std::string& id_text, std::size_t degree);

}  // namespace kestrane::protocol
