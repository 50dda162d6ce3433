// The per-peer feature sets read back at MLS initialisation from the
// capability records: every session peer's, then the others' up to 1,000
// in all, the unusable and the overflow deleted within the share.

#include <algorithm>
#include <set>

#include "base/log.h"
#include "persistence/peer_capability_records.h"
#include "persistence/record_catalogue.h"
#include "session/session_manager.h"
#include "session/session_table_restore.h"

namespace kestrane::session {
namespace {

using persistence::kStorageLogTarget;

}  // namespace

// The announcement is filtered by the current settings, so a record with content can still yield
// an empty one, for instance when it lists only rich versions and that feature is off. Such a peer
// gets no table entry.
void SessionManager::restore_peer_capability_sets(std::string_view peer, const persistence::PeerCapabilities& caps,
                                                  bool session_peer) {
  const PeerAnnouncement said =
      announcement_of(caps.ctrl_versions, caps.rich_versions, caps.env_versions, caps.data_versions);
  if (!said.empty()) {
    if (session_peer) {
      capabilities_.put_session_peer(peer, said);
    } else {
      // The restore keeps no more of the others than the table holds: none
      // is dropped here, and the MLS manager is not to be asked meanwhile.
      capabilities_.put(peer, said, {});
    }
  }
  // Outside the check above on purpose of order: the full record is handed on even when the
  // filtered announcement is empty.
  around_.restore_attested_capabilities(peer, caps);
}

// Lists the stored records, puts session peers first, then restores, prunes or deletes each one
// while the delete budget lasts. The summary logs at the end rest on the counters kept in the
// loop.
void restore_peer_capabilities(SessionManager& sessions, const persistence::PersistContext& ctx,
                               const std::vector<std::string>& session_peers, persistence::DeleteBudget& share,
                               const NostrKeySink& nostr_key) {
  if (!ctx.state_store) return;
  const std::string_view key_type = persistence::kPeerCapabilitiesKeyType;
  auto listed = ctx.state_store->list_keys(key_type);
  std::vector<std::string> listing;
  if (listed) {
    // A NotFound error falls through with an empty listing and means nothing was stored. Other
    // errors end the restore without deleting anything.
    listing = std::move(*listed);
  } else if (listed.error().kind() != protocol::ProtocolStateError::Kind::NotFound) {
    KLOG_WARN(kStorageLogTarget, "Failed to list peer capabilities, skipping restore",
              {"error", listed.error().display()});
    return;
  }
  const std::set<std::string, std::less<>> with_session(session_peers.begin(), session_peers.end());
  // Two passes put session peers ahead of the rest, each group in listing order. Both limits below
  // then cut into the other peers first, and the early break in the loop depends on this order.
  std::vector<std::string> ordered;
  ordered.reserve(listing.size());
  for (const auto& peer : listing)
    if (with_session.contains(peer)) ordered.push_back(peer);
  for (const auto& peer : listing)
    if (!with_session.contains(peer)) ordered.push_back(peer);

  std::uint64_t restored = 0, pruned = 0, deleted = 0;
  // Returns false, deleting nothing, once the budget is spent. The store's own result is ignored,
  // so the counter tells of attempted deletions.
  auto remove = [&](const std::string& peer) {
    if (!persistence::DeleteBudget::try_spend(&share)) return false;
    (void)ctx.state_store->remove(key_type, peer);
    ++deleted;
    return true;
  };
  const std::size_t visited = std::min(ordered.size(), kSessionTableListCap);
  for (std::size_t i = 0; i < visited; ++i) {
    const std::string& peer = ordered[i];
    // A session peer's record comes back however many there are: its
    // session rests on what it announced.
    if (restored >= kRestoredPeerCapabilityCap && !with_session.contains(peer)) {
      // Leaving the loop loses no session peer: from the first other peer on, the rest of the list
      // holds only others, and those would all need a deletion too.
      if (!remove(peer)) break;
      ++pruned;
      continue;
    }
    // Loading can itself spend from the share, so the difference is added to the count: 4 before
    // and 5 after adds 1. Deletions through remove are counted there and fall outside this span.
    const std::uint64_t spent_before = share.spent;
    auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, key_type, peer, &share);
    deleted += share.spent - spent_before;
    if (!read) continue;
    const auto* found = std::get_if<persistence::ReadFound>(&*read);
    if (!found) continue;
    auto caps = persistence::read_peer_capabilities(base::as_chars(found->value));
    if (!caps) {
      KLOG_WARN(kStorageLogTarget, "Corrupt peer capability record, deleting", {"peer_id", peer});
      (void)remove(peer);
      // Goes on even if the budget refused the deletion, since later records can still be restored
      // without spending any.
      continue;
    }
    if (caps->empty()) {
      (void)remove(peer);
      continue;
    }
    sessions.restore_peer_capability_sets(peer, *caps, with_session.contains(peer));
    if (caps->nostr_pubkey && nostr_key) nostr_key(peer, *caps->nostr_pubkey);
    // Session peers count towards the cap as well. With a cap of 1,000, 300 restored session peers
    // leave room for 700 others, and 1,200 leave none.
    ++restored;
  }
  if (restored > 0)
    KLOG_INFO(kStorageLogTarget, "Restored peer capability records from storage", {"count", std::to_string(restored)});
  if (pruned > 0)
    KLOG_WARN(kStorageLogTarget,
              "Peer capability store exceeded the cap on restore; pruned overflow from durable storage",
              {"cap", std::to_string(kRestoredPeerCapabilityCap)}, {"pruned", std::to_string(pruned)});
  // The total includes the pruned records, so the difference is what was dropped for its content:
  // 12 deleted with 5 pruned reports 7.
  if (deleted > pruned)
    KLOG_DEBUG(kStorageLogTarget, "Dropped unreadable peer capability records from durable storage on restore",
               {"pruned", std::to_string(deleted - pruned)});
  if (share.exhausted)
    KLOG_WARN(kStorageLogTarget,
              "Peer capability prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {"deleted", std::to_string(deleted)}, {"budget", std::to_string(persistence::kLaunchDeleteBudget)});
  // The records past the list cap were neither read nor deleted.
  if (ordered.size() > kSessionTableListCap)
    KLOG_WARN(kStorageLogTarget,
              "Peer capability store listed more peers than any legitimate run can produce; deferring the tail to a "
              "later launch",
              {"listed", std::to_string(ordered.size())}, {"cap", std::to_string(kSessionTableListCap)});
}

}  // namespace kestrane::session
