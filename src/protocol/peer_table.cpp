/*
 * Lists the known peers unseen for too long and keeps a capped set of encryption-capable ones; the
 * stale list is only a report, and removing those peers is left to the caller.
 */
#include "protocol/peer_table.h"

#include "base/log.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kTarget = "kestrane::protocol";
constexpr std::uint64_t kKnownPeerTtlNs = kKnownPeerTtlSecs * 1'000'000'000ull;

}  // namespace

std::vector<std::string> PeerTable::stale_known_peers(std::uint64_t now_ns) const {
  std::vector<std::string> stale;
  // A sighting later than now_ns counts as age 0; plain unsigned subtraction would wrap to a huge
  // age and make the peer stale.
  for (const auto& [peer, seen_at] : known_peers_)
    if ((now_ns > seen_at ? now_ns - seen_at : 0) > kKnownPeerTtlNs) stale.push_back(peer);
  return stale;
}

bool PeerTable::mark_encryption_capable(const std::string& peer_id) {
  if (peer_id.empty() || peer_id == local_user_id_) return false;
  auto& set = encryption_capable_peers_;
  // Tested before the cap, so a peer already in the set still gets true when the set is full.
  if (set.contains(peer_id)) return true;
  if (set.size() >= kEncryptionCapableCap) {
    KLOG_DEBUG(kTarget, "Encryption-capability set at capacity; peer falls back to the session-state check",
               {"peer_id", peer_id}, {"cap", std::to_string(kEncryptionCapableCap)});
    return false;
  }
  set.insert(peer_id);
  KLOG_DEBUG(kTarget, "Peer marked encryption-capable", {"peer_id", peer_id});
  // Reached only by the insertion that fills the set; later refusals log at debug level.
  if (set.size() == kEncryptionCapableCap)
    KLOG_WARN(kTarget,
              "Encryption-capability set reached capacity; further peers fall back to the session-state check. "
              "Expected only under a forged-sender flood.",
              {"cap", std::to_string(kEncryptionCapableCap)});
  return true;
}

}  // namespace kestrane::protocol
