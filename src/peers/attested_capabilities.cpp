/*
 * Keeps in-memory sets of peers whose versions others vouched for, and copies the vouched list
 * into the peer's stored record. The two attest methods filter first, then add to the live sets
 * only if the scope has own_capability, and then write the record whether it has or not. At
 * start-up restore refills the same sets from such a record, under the caller's switches. The
 * forget and clear methods change memory only and leave the stored list as it was.
 */
#include "peers/attested_capabilities.h"

#include <algorithm>
#include <variant>

#include "base/log.h"

namespace kestrane::peers {
namespace {

constexpr const char* kAttestedCapabilitiesTarget = "protocol::storage";

bool attested_lists_version(base::ByteView versions, std::uint8_t v) {
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

// Emptied rather than evicted in some order: a flood of attestations costs
// the others their attestation, never unbounded memory.
void add_attested_bounded(std::unordered_set<std::string>& set, const std::string& peer) {
  // This comes before the size check so that a peer already held cannot empty a full set.
  if (set.contains(peer)) return;
  // At the cap of 1,000, the next new peer clears the set and is then its only member.
  if (set.size() >= kAttestedCapabilityCap) set.clear();
  set.insert(peer);
}

enum class AttestedList : std::uint8_t { Rich, Data };

// The record's attested list replaced; the rest of the record as stored.
void write_attested_list(const AttestationScope& scope, const std::string& peer, base::ByteView versions,
                         AttestedList which) {
  if (scope.store == nullptr || scope.store->state_store == nullptr) return;
  persistence::PeerCapabilities caps;
  const persistence::PeerCapabilitiesLoad loaded = persistence::load_peer_capabilities(*scope.store, peer);
  // An unreadable record is not treated as an absent one: writing defaults over it would lose its
  // other fields.
  if (std::holds_alternative<persistence::PeerCapabilitiesUnreadable>(loaded)) {
    KLOG_WARN(kAttestedCapabilitiesTarget,
              "Peer capability record unreadable this session; not persisting the attested capability",
              {"peer_id", peer});
    return;
  }
  // With no stored record, caps keeps its defaults; otherwise it is copied whole, so that only the
  // chosen list changes below.
  if (const auto* stored = std::get_if<persistence::PeerCapabilities>(&loaded)) caps = *stored;
  (which == AttestedList::Rich ? caps.attested_rich_versions : caps.attested_data_versions) =
      persistence::first_capability_entries(versions);
  persistence::persist_peer_capabilities(*scope.store, peer, caps);
}

}  // namespace

void AttestedCapabilities::attest_rich_versions(const AttestationScope& scope, const std::string& peer,
                                                base::ByteView versions) {
  if (peer == scope.local_user_id || !attested_lists_version(versions, 1) || scope.announced) return;
  if (scope.own_capability) add_attested_bounded(rich_v1_, peer);
  write_attested_list(scope, peer, versions, AttestedList::Rich);
}

void AttestedCapabilities::attest_data_versions(const AttestationScope& scope, const std::string& peer,
                                                base::ByteView versions) {
  if (peer == scope.local_user_id || !attested_lists_version(versions, 2) || scope.announced) return;
  if (scope.own_capability) {
    add_attested_bounded(data_v2_, peer);
    // Reached only when 2 is listed as well: {2, 6} joins both sets, while {6} alone has already
    // returned.
    if (attested_lists_version(versions, 6)) add_attested_bounded(data_v6_, peer);
  }
  write_attested_list(scope, peer, versions, AttestedList::Data);
}

void AttestedCapabilities::forget(const std::string& peer) {
  rich_v1_.erase(peer);
  forget_data(peer);
}

void AttestedCapabilities::forget_data(const std::string& peer) {
  data_v2_.erase(peer);
  data_v6_.erase(peer);
}

void AttestedCapabilities::clear_data() {
  data_v2_.clear();
  data_v6_.clear();
}

void AttestedCapabilities::restore(const std::string& peer, const persistence::PeerCapabilities& caps,
                                   bool rich_enabled, bool data_enabled) {
  if (rich_enabled && attested_lists_version(caps.attested_rich_versions, 1)) add_attested_bounded(rich_v1_, peer);
  if (!data_enabled) return;
  if (attested_lists_version(caps.attested_data_versions, 2)) add_attested_bounded(data_v2_, peer);
  if (attested_lists_version(caps.attested_data_versions, 6)) add_attested_bounded(data_v6_, peer);
}

}  // namespace kestrane::peers
