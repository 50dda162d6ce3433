#pragma once

// What each peer's key package announced that this node acts on, one entry
// a peer. Anyone who can reach us fills it, so it is bounded: a full table
// drops the entry written longest ago. But what a peer this device holds a
// session with announced stays with that session, whoever else sends key
// packages: an entry about to be dropped whose peer holds a session is set
// apart instead, outside the bound, until that session goes. The sessions
// bound that part, as they cost far more than their entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "session/peer_table_lru.h"

namespace kestrane::session {

inline constexpr std::size_t kPeerCapabilityCapacity = 1'000;

struct PeerAnnouncement {
  // Signatures covering the timestamp.
  bool ctrl_v2 = false;
  // Delivery acknowledgements signed under its identity.
  bool signs_acks = false;
  // Sealed rich payloads, and the binary sealed envelope.
  bool rich_v1 = false;
  bool env_v1 = false;
  // One bit per data version, bit v-1 for version v.
  std::uint8_t data_bits = 0;

  bool empty() const { return !ctrl_v2 && !signs_acks && !rich_v1 && !env_v1 && data_bits == 0; }
};

class PeerCapabilityTable {
 public:
  // Whether the peer holds a session with this device now.
  using HoldsSession = std::function<bool(std::string_view peer)>;

  explicit PeerCapabilityTable(std::size_t capacity) : others_(capacity) {}

  const PeerAnnouncement* find(std::string_view peer) const;
  // The peer's announcement in place of what it said before; an empty one
  // forgets it. A new peer in a full table makes room (above), asking
  // `holds_session` of the entry it would drop.
  void put(std::string_view peer, const PeerAnnouncement& said, const HoldsSession& holds_session);
  // The announcement of a peer known to hold a session (a restore lists them).
  void put_session_peer(std::string_view peer, const PeerAnnouncement& said);
  // The peer's session went: its entry is bounded again, as the newest.
  void session_ended(std::string_view peer, const HoldsSession& holds_session);
  void erase(std::string_view peer);
  std::size_t size() const { return others_.size() + with_session_.size(); }
  // Of those, the ones kept apart for their sessions.
  std::size_t session_peers() const { return with_session_.size(); }

 private:
  void make_room(const HoldsSession& holds_session);

  PeerTableLru<PeerAnnouncement> others_;
  std::map<std::string, PeerAnnouncement, std::less<>> with_session_;
};

}  // namespace kestrane::session
