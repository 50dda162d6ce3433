/*
 * Keeps one set of peers for each data version, version v at index v - 1, which note() rewrites
 * for a peer from its whole announced list and announces() reads.
 */
#include "data_sync/peer_data_versions.h"

#include <algorithm>

namespace kestrane::data_sync {

void PeerDataVersions::add_bounded(std::unordered_set<std::string>& set, const std::string& peer) {
  // A peer already in a full set does not cause it to be emptied.
  if (!set.contains(peer) && set.size() >= kDataPeerSetCap) set.clear();
  set.insert(peer);
}

bool PeerDataVersions::note(const std::string& peer, base::ByteView versions) {
  const auto lists = [&](std::uint8_t v) { return std::find(versions.begin(), versions.end(), v) != versions.end(); };
  // Version 1 is the condition for being recorded at all: a list of only 2 and 3 removes the peer
  // from every set.
  if (!lists(1)) {
    forget(peer);
    return false;
  }
  bool reset_done = false;
  if (!sets_[0].contains(peer) && sets_[0].size() >= kDataPeerSetCap) {
    reset();
    reset_done = true;
  }
  sets_[0].insert(peer);
  // A version the new list leaves out is erased, so an earlier announcement does not linger.
  for (std::uint8_t v = 2; v <= 7; ++v) {
    if (lists(v))
      add_bounded(sets_[v - 1], peer);
    else
      sets_[v - 1].erase(peer);
  }
  return reset_done;
}

void PeerDataVersions::forget(const std::string& peer) {
  for (auto& set : sets_) set.erase(peer);
}

void PeerDataVersions::reset() {
  for (auto& set : sets_) set.clear();
}

bool PeerDataVersions::announces(const std::string& peer, std::uint8_t version) const {
  if (version < 1 || version > 7) return false;
  return sets_[version - 1].contains(peer);
}

}  // namespace kestrane::data_sync
