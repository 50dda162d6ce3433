#pragma once

// What the handle knows of other users, the read model every module shares:
// the peers seen lately, what the carriers last said of their reachability,
// the ones whose encryption capability is established, the users blocked,
// the once-only warnings and control-signature facts kept per peer, and what
// verified group data attested that a peer speaks.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "peers/attested_capabilities.h"
#include "peers/peer_reachability.h"

namespace kestrane::peers {

inline constexpr std::size_t kEncryptionCapableCap = 8192;
inline constexpr std::uint64_t kKnownPeerTtlSecs = 1'800;
inline constexpr std::size_t kSpentResetMarkCap = 16'384;

class PeerDirectory {
 public:
  explicit PeerDirectory(std::string local_user_id) : local_user_id_(std::move(local_user_id)) {}
  // MLS initialisation replaces the configured id by the identity's address.
  void set_local_user_id(std::string local_user_id) { local_user_id_ = std::move(local_user_id); }
  const std::string& local_user_id() const { return local_user_id_; }

  // Peer -> monotonic ns last seen.
  const std::unordered_map<std::string, std::uint64_t>& known_peers() const { return known_peers_; }
  void mark_seen(const std::string& peer, std::uint64_t now_ns) { known_peers_[peer] = now_ns; }
  // Removes the peer from the known peers.
  void evict_known_peer(const std::string& peer) { known_peers_.erase(peer); }
  // Known peers not seen for 1,800 s.
  std::vector<std::string> stale_known_peers(std::uint64_t now_ns) const;

  // What the carriers said of the peer being there (reachability records).
  // A carrier's word or a presence report, recorded at `now_ns`.
  void note_reachability(const std::string& peer, TransportType kind, bool present, bool from_presence,
                         std::uint64_t now_ns) {
    reachability_.insert_bounded(peer, kind, present, from_presence, now_ns);
  }
  std::optional<ReachabilityRecord> fresh_reachability(const std::string& peer, TransportType kind,
                                                       std::uint64_t now_ns) const {
    return reachability_.fresh_record(peer, kind, now_ns);
  }
  const PeerReachability& reachability() const { return reachability_; }
  PeerReachability& reachability() { return reachability_; }

  // True when the peer is in the set after the call; the set holds at most
  // 8,192 peers and never the local user.
  bool mark_encryption_capable(const std::string& peer_id);
  bool is_encryption_capable_peer(const std::string& peer_id) const {
    return encryption_capable_peers_.contains(peer_id);
  }
  const std::unordered_set<std::string>& encryption_capable_peers() const { return encryption_capable_peers_; }

  void block(const std::string& user_id) { blocked_users_.insert(user_id); }
  void unblock(const std::string& user_id) { blocked_users_.erase(user_id); }
  bool is_blocked(const std::string& user_id) const {
    return !blocked_users_.empty() && blocked_users_.contains(user_id);
  }
  const std::unordered_set<std::string>& blocked_users() const { return blocked_users_; }

  // True the first time the peer is noted as sent plaintext.
  bool note_plaintext_warned(const std::string& peer) { return plaintext_warned_peers_.insert(peer).second; }
  // Peers that announced the second control-signature version.
  void mark_ctrl_v2(const std::string& peer) { ctrl_v2_peers_.insert(peer); }
  bool announces_ctrl_v2(const std::string& peer) const { return ctrl_v2_peers_.contains(peer); }
  // Peers that signed the freshness-bound control form at least once; true when newly added.
  bool ratchet_control_freshness(const std::string& peer) { return freshness_proved_peers_.insert(peer).second; }
  bool control_freshness_proved(const std::string& peer) const { return freshness_proved_peers_.contains(peer); }
  // Peers whose capability record was written this run or restored; only grows.
  bool note_capability_persisted(const std::string& peer) { return capability_persisted_peers_.insert(peer).second; }
  bool capability_persisted(const std::string& peer) const { return capability_persisted_peers_.contains(peer); }
  // The payload time of the last session reset acted on for the peer.
  std::optional<std::uint64_t> spent_reset_mark(const std::string& peer) const {
    auto it = spent_reset_marks_.find(peer);
    return it == spent_reset_marks_.end() ? std::nullopt : std::optional(it->second);
  }
  // A full table takes no new peer, so a flood of throwaway signers cannot grow it.
  void set_spent_reset_mark(const std::string& peer, std::uint64_t mark) {
    if (spent_reset_marks_.size() >= kSpentResetMarkCap && !spent_reset_marks_.contains(peer)) return;
    spent_reset_marks_[peer] = mark;
  }

  // True the first time the sender is noted as refused plaintext; a set
  // holding `cap` senders is emptied before a new one joins.
  bool note_plaintext_rejected(const std::string& sender, std::size_t cap) {
    if (plaintext_rejected_peers_.contains(sender)) return false;
    if (plaintext_rejected_peers_.size() >= cap) plaintext_rejected_peers_.clear();
    plaintext_rejected_peers_.insert(sender);
    return true;
  }
  // True unless this once-only kind of security warning was already noted
  // for the peer; other kinds are always true. A full table drops the peer
  // noted longest ago rather than every peer, so a flood of throwaway ids
  // cannot make the others' warnings repeat.
  bool note_security_warning(const std::string& peer, std::uint8_t kind);
  std::size_t security_warned_peers() const { return security_warned_.size(); }

  // Versions that verified group data attested for a peer.
  const AttestedCapabilities& attested() const { return attested_; }
  AttestedCapabilities& attested() { return attested_; }

 private:
  std::string local_user_id_;
  std::unordered_map<std::string, std::uint64_t> known_peers_;
  PeerReachability reachability_;
  std::unordered_set<std::string> blocked_users_;
  std::unordered_set<std::string> encryption_capable_peers_;
  std::unordered_set<std::string> plaintext_warned_peers_;
  std::unordered_set<std::string> plaintext_rejected_peers_;
  std::unordered_set<std::string> ctrl_v2_peers_;
  std::unordered_set<std::string> freshness_proved_peers_;
  std::unordered_set<std::string> capability_persisted_peers_;
  std::unordered_map<std::string, std::uint64_t> spent_reset_marks_;
  std::unordered_map<std::string, std::uint8_t> security_warned_;
  std::deque<std::string> security_warned_order_;
  AttestedCapabilities attested_;
};

inline constexpr std::size_t kSecurityWarnedPeerCap = 1'000;

}  // namespace kestrane::peers
