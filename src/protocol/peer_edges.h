#pragma once

// What happens to a peer beyond one frame: a neighbour shows itself on a
// link or is lost from it, the host blocks or unblocks the user, or its
// one-to-one session is confirmed. The core's own reaction comes first
// (the peers seen, the outbox flushed, the block list and its records, the
// queues held for the peer), then the edge goes to every module in
// registration order (user_blocking.cpp holds the block list's rules).
//
// One per core; used under the handle's inner lock.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "delivery/send_road.h"
#include "peers/peer_directory.h"
#include "protocol/event_road.h"
#include "protocol/inbound_road.h"
#include "protocol/installation.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/transport/transport_registry.h"

namespace kestrane::protocol {

inline constexpr std::size_t kMaxBlockedUsers = 10'000;

class PeerEdges {
 public:
  struct EdgeLinks {
    base::Env& env;
    const Installation& installation;
    peers::PeerDirectory& peers;
    EventRoad& events;
    delivery::SendRoad& send_road;
    InboundRoad& inbound;
    TransportRegistry& transports;
    const ModuleRegistry& modules;
  };

  explicit PeerEdges(EdgeLinks links);
  PeerEdges(const PeerEdges&) = delete;
  PeerEdges& operator=(const PeerEdges&) = delete;

  // A neighbour showed itself on a link: remembered as seen (the least
  // recently seen of 1,000 making room), and its outbox messages handed to
  // sending again. Nothing for the local user or a blocked one.
  void neighbor_discovered(const std::string& peer, std::optional<TransportType> hint);
  void peer_lost(const std::string& peer);
  // The peer leaves the known peers (lost, not seen for 1,800 s, or the
  // least recently seen at capacity), and with it the mark of our key
  // package sent to it and its relay admission budget.
  void evict_known_peer(const std::string& peer);
  // The sessions module's word that the peer's session is confirmed.
  void session_confirmed(const std::string& peer);

  // The host's list of blocked users (user_blocking.cpp); the list in ascending byte order.
  std::expected<void, ProtocolError> block_user(const std::string& user_id);
  std::expected<void, ProtocolError> unblock_user(const std::string& user_id);
  std::vector<std::string> blocked_users() const;

 private:
  void fan_out(PeerEdge edge, const std::string& peer);

  base::Env& env_;
  const Installation& installation_;
  peers::PeerDirectory& peers_;
  EventRoad& events_;
  delivery::SendRoad& send_road_;
  InboundRoad& inbound_;
  TransportRegistry& transports_;
  const ModuleRegistry& modules_;
};

}  // namespace kestrane::protocol
