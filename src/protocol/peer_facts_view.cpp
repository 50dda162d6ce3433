/*
 * Forwards a module's questions and marks to the peer directory and the installation. The view
 * keeps no state of its own, and both reachability calls use the same monotonic clock, one to
 * stamp a report and the other to test its freshness.
 */
#include "protocol/peer_facts_view.h"

#include "base/env.h"
#include "peers/peer_directory.h"
#include "protocol/installation.h"

namespace kestrane::protocol {

const peers::PeerDirectory& PeerFactsView::peers() const { return peers_; }

const std::string& PeerFactsView::local_user_id() const { return installation_.local_user_id(); }

bool PeerFactsView::is_blocked(const std::string& peer) const { return peers_.is_blocked(peer); }

bool PeerFactsView::is_encryption_capable(const std::string& peer) const {
  return peers_.is_encryption_capable_peer(peer);
}

// The directory's result is dropped, so a caller that needs to know must ask is_encryption_capable
// afterwards.
void PeerFactsView::mark_encryption_capable(const std::string& peer) { (void)peers_.mark_encryption_capable(peer); }

const std::unordered_map<std::string, std::uint64_t>& PeerFactsView::known_peers() const {
  return peers_.known_peers();
}

std::optional<bool> PeerFactsView::reachable(const std::string& peer, core::TransportType kind) const {
  // No fresh record gives nothing, which is a different answer from false, where a carrier said
  // the peer is gone.
  const std::optional<peers::ReachabilityRecord> r = peers_.fresh_reachability(peer, kind, env_.monotonic_ns());
  if (!r) return std::nullopt;
  return r->present;
}

void PeerFactsView::note_peer_reachability(const std::string& peer, core::TransportType kind, bool present,
                                           bool from_presence) {
  peers_.note_reachability(peer, kind, present, from_presence, env_.monotonic_ns());
}

}  // namespace kestrane::protocol
