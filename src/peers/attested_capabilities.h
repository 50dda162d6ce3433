#pragma once

// What verified group data vouched that a peer speaks, beside what its own
// key packages announced: a group commit from an admin, or a Welcome, names
// the rich-message and data versions of members whose own announcements we
// may never have seen. Kept in memory, bounded, and written into the peer's
// capability record so that it survives a restart; a key package of the
// peer's own speaks for it from then on and clears the attestation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/bytes.h"
#include "persistence/peer_capability_records.h"
#include "persistence/persist_context.h"

namespace kestrane::peers {

// Each set is emptied when a new peer arrives at this size.
inline constexpr std::size_t kAttestedCapabilityCap = 1'000;

// What an attested update reads around it.
struct AttestationScope {
  const persistence::PersistContext* store = nullptr;
  std::string_view local_user_id;
  // This install speaks the feature itself.
  bool own_capability = false;
  // The peer's own key package announced the version (rich 1, data 2).
  bool announced = false;
};

class AttestedCapabilities {
 public:
  bool rich_v1(const std::string& peer) const { return rich_v1_.contains(peer); }
  bool data_v2(const std::string& peer) const { return data_v2_.contains(peer); }
  bool data_v6(const std::string& peer) const { return data_v6_.contains(peer); }

  // A verified commit or Welcome attests the peer's versions: the live sets
  // take the peer while this install speaks the feature, and the record's
  // attested list is replaced by the first eight entries. Nothing for the
  // local user, a list without the version that matters (rich 1, data 2),
  // or a peer that announced that version itself.
  void attest_rich_versions(const AttestationScope& scope, const std::string& peer, base::ByteView versions);
  void attest_data_versions(const AttestationScope& scope, const std::string& peer, base::ByteView versions);

  // The peer's own key package arrived, or the peer was unblocked: what
  // others vouched for it no longer counts.
  void forget(const std::string& peer);
  void forget_rich(const std::string& peer) { rich_v1_.erase(peer); }
  // The data layer forgot the peer, or every data peer.
  void forget_data(const std::string& peer);
  void clear_data();

  // A stored record taken back at start-up, under this install's own switches.
  void restore(const std::string& peer, const persistence::PeerCapabilities& caps, bool rich_enabled,
               bool data_enabled);

  std::size_t rich_v1_count() const { return rich_v1_.size(); }
  std::size_t data_v2_count() const { return data_v2_.size(); }

 private:
  std::unordered_set<std::string> rich_v1_;
  std::unordered_set<std::string> data_v2_;
  std::unordered_set<std::string> data_v6_;
};

}  // namespace kestrane::peers
