/*
 * Keeps a peer's announcement in one of two places, the bounded table or the map for session
 * peers, and never in both. Writes update the map entry if there is one; otherwise they go to the
 * bounded table, which moves or drops its oldest entries to make room.
 */
#include "session/peer_capability_table.h"

namespace kestrane::session {

const PeerAnnouncement* PeerCapabilityTable::find(std::string_view peer) const {
  if (auto it = with_session_.find(peer); it != with_session_.end()) return &it->second;
  return others_.find(peer);
}

void PeerCapabilityTable::make_room(const HoldsSession& holds_session) {
  while (others_.size() >= others_.capacity()) {
    auto oldest = others_.take_oldest();
    // Ends the loop for a capacity of 0, where the size condition always holds.
    if (!oldest) return;
    if (holds_session && holds_session(oldest->first))
      with_session_.insert_or_assign(std::move(oldest->first), oldest->second);
  }
}

void PeerCapabilityTable::put(std::string_view peer, const PeerAnnouncement& said, const HoldsSession& holds_session) {
  if (said.empty()) {
    erase(peer);
    return;
  }
  if (auto it = with_session_.find(peer); it != with_session_.end()) {
    it->second = said;
    return;
  }
  // Making room first keeps the table's own eviction, which asks nothing about sessions, from
  // dropping an entry.
  if (!others_.contains(peer)) make_room(holds_session);
  others_.put(peer, said);
}

void PeerCapabilityTable::put_session_peer(std::string_view peer, const PeerAnnouncement& said) {
  others_.erase(peer);
  if (said.empty()) {
    with_session_.erase(std::string(peer));
    return;
  }
  with_session_.insert_or_assign(std::string(peer), said);
}

void PeerCapabilityTable::session_ended(std::string_view peer, const HoldsSession& holds_session) {
  auto it = with_session_.find(peer);
  if (it == with_session_.end()) return;
  const PeerAnnouncement said = it->second;
  // Erased before put, which would otherwise find the entry and leave it outside the bound.
  with_session_.erase(it);
  put(peer, said, holds_session);
}

void PeerCapabilityTable::erase(std::string_view peer) {
  others_.erase(peer);
  if (auto it = with_session_.find(peer); it != with_session_.end()) with_session_.erase(it);
}

}  // namespace kestrane::session
