/*
 * Holds the longer parts of the peer read model: finding known peers past their time, growing the
 * capped encryption-capable set, and deciding whether a security warning is new. Times come in
 * from the caller, and stale_known_peers only lists peers; removing them is a separate call to
 * evict_known_peer.
 */
#include "peers/peer_directory.h"

#include "base/log.h"

namespace kestrane::peers {
namespace {

constexpr const char* kPeerDirectoryTarget = "kestrane::protocol";
constexpr std::uint64_t kKnownPeerTtlNs = kKnownPeerTtlSecs * 1'000'000'000ull;

}  // namespace

std::vector<std::string> PeerDirectory::stale_known_peers(std::uint64_t now_ns) const {
  std::vector<std::string> stale;
  // A seen_at later than now_ns counts as age 0, because the unsigned subtraction would wrap and
  // make the peer look stale. Exactly 1,800 s is still kept.
  for (const auto& [peer, seen_at] : known_peers_)
    if ((now_ns > seen_at ? now_ns - seen_at : 0) > kKnownPeerTtlNs) stale.push_back(peer);
  return stale;
}

bool PeerDirectory::mark_encryption_capable(const std::string& peer_id) {
  if (peer_id.empty() || peer_id == local_user_id_) return false;
  auto& set = encryption_capable_peers_;
  if (set.contains(peer_id)) return true;
  if (set.size() >= kEncryptionCapableCap) {
    KLOG_DEBUG(kPeerDirectoryTarget, "Encryption-capability set at capacity; peer falls back to the session-state check",
               {"peer_id", peer_id}, {"cap", std::to_string(kEncryptionCapableCap)});
    return false;
  }
  set.insert(peer_id);
  KLOG_DEBUG(kPeerDirectoryTarget, "Peer marked encryption-capable", {"peer_id", peer_id});
  // Nothing in this class removes a member, so equality is met once, by the insert that fills the
  // set.
  if (set.size() == kEncryptionCapableCap)
    KLOG_WARN(kPeerDirectoryTarget,
              "Encryption-capability set reached capacity; further peers fall back to the session-state check. "
              "Expected only under a forged-sender flood.",
              {"cap", std::to_string(kEncryptionCapableCap)});
  return true;
}

bool PeerDirectory::note_security_warning(const std::string& peer, std::uint8_t kind) {
  // The once-only kinds and their bits: 1, 2, 3, 0, 14, 17.
  std::uint8_t bit = 0;
  switch (kind) {
    case 1: bit = 0x01; break;
    case 2: bit = 0x02; break;
    case 3: bit = 0x04; break;
    case 0: bit = 0x08; break;
    case 14: bit = 0x10; break;
    case 17: bit = 0x20; break;
    default: return true;
  }
  auto it = security_warned_.find(peer);
  if (it != security_warned_.end()) {
    // Kind 1 and then kind 3 give 0x01 | 0x04 = 0x05; a second kind 3 finds its bit set and
    // returns false.
    if (it->second & bit) return false;
    it->second |= bit;
    return true;
  }
  // Map and queue gain and lose a peer together, so the front is a live key. A further kind for a
  // known peer does not move it back in the queue.
  if (security_warned_.size() >= kSecurityWarnedPeerCap && !security_warned_order_.empty()) {
    security_warned_.erase(security_warned_order_.front());
    security_warned_order_.pop_front();
  }
  security_warned_.emplace(peer, bit);
  security_warned_order_.push_back(peer);
  return true;
}

}  // namespace kestrane::peers
