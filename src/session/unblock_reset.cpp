// A peer unblocked starts over: what the session layer remembers of it
// goes, and the key-package exchange is offered again at once.

#include "base/log.h"
#include "persistence/peer_capability_records.h"
#include "persistence/per_peer_records.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

constexpr const char* kUnblockResetTarget = "kestrane::protocol::blocking";

}  // namespace

void SessionManager::reset_after_unblock(std::string_view peer, bool known_peer) {
  const std::string user_id(peer);
  if (auto deleted = mls_delete_session(peer); !deleted)
    KLOG_DEBUG(kUnblockResetTarget, "No MLS session to clean up for unblocked user", {"user_id", user_id},
               {"error", deleted.error().display()});
  if (received_key_packages_.erase(user_id) > 0)
    KLOG_DEBUG(kUnblockResetTarget, "Cleared pending key package for unblocked user", {"user_id", user_id});
  if (ctx_.state_store) (void)ctx_.state_store->remove(persistence::kPeerKeyPackagesKeyType, user_id);
  // The data layer forgets the peer's data versions on its own road.
  if (const PeerAnnouncement* said = capabilities_.find(peer)) {
    PeerAnnouncement data_only;
    data_only.data_bits = said->data_bits;
    capabilities_.put(peer, data_only, session_check());
  }
  around_.forget_attested_rich(peer);
  if (ctx_.state_store) (void)ctx_.state_store->remove(persistence::kPeerCapabilitiesKeyType, user_id);
  key_package_sent_at_.erase(peer);
  if (!known_peer || !settings_.encryption_enabled || !settings_.auto_key_exchange) return;
  if (auto sent = send_key_package(peer, true); !sent)
    KLOG_DEBUG(kUnblockResetTarget, "Failed to send key package after unblock (peer may reconnect later)",
               {"user_id", user_id}, {"error", sent.error().display()});
}

}  // namespace kestrane::session
