/*
 * Records, per space and peer, the document versions that peer is known to hold, and works out
 * from them the version a whole audience shares. Offers overwrite what was recorded for a
 * document, while applied changes merge into it. Versions that hold nothing are not stored, so
 * agreed() can take a missing entry as unknown.
 */
#include "data_sync/peer_holdings.h"

#include <algorithm>

namespace kestrane::data_sync {
namespace {

// An empty vector counts as holding nothing too, since all_of is true over no entries.
bool holds_nothing(const vorn::VersionVector& v) {
  return std::all_of(v.begin(), v.end(), [](const auto& entry) { return entry.second <= 0; });
}

}  // namespace

void PeerHoldings::note_offer(const std::string& space, const std::string& peer,
                              const std::map<std::string, vorn::VersionVector>& docs, bool full) {
  auto& held = held_[Key{space, peer}];
  // A full offer drops the documents it leaves out; a partial one touches only those it lists.
  if (full) held.clear();
  for (const auto& [doc, version] : docs) {
    if (holds_nothing(version)) {
      held.erase(doc);
    } else {
      held[doc] = version;
    }
  }
  if (held.empty()) held_.erase(Key{space, peer});
}

void PeerHoldings::note_held(const std::string& space, const std::string& peer, const std::string& doc,
                             const vorn::VersionVector& version) {
  if (holds_nothing(version)) return;
  // Merging keeps an older change that arrives late from lowering what is already recorded.
  held_[Key{space, peer}][doc].merge(version);
}

void PeerHoldings::forget_peer(const std::string& peer) {
  std::erase_if(held_, [&](const auto& entry) { return entry.first.second == peer; });
}

void PeerHoldings::clear() { held_.clear(); }

std::optional<vorn::VersionVector> PeerHoldings::agreed(const std::string& space, const std::string& doc,
                                                        const std::vector<std::string>& audience,
                                                        const vorn::VersionVector& ours) const {
  vorn::VersionVector meet = ours;
  for (const std::string& peer : audience) {
    auto it = held_.find(Key{space, peer});
    if (it == held_.end()) return std::nullopt;
    auto d = it->second.find(doc);
    if (d == it->second.end()) return std::nullopt;
    // A peer holding what this replica lacks may have made it concurrently
    // with anything here: nothing can be cut until that arrives.
    if (!ours.ge(d->second)) return std::nullopt;
    // The loop walks a copy because meet is changed inside it. With ours at {a:5, b:3} and a peer
    // at {a:2, b:0}, a is lowered to 2 and b is erased, leaving {a:2}.
    for (const auto& [p, counter] : vorn::VersionVector(meet)) {
      const vorn::Counter theirs = d->second.get(p);
      if (theirs <= 0) {
        meet.erase(p);
      } else if (theirs < counter) {
        meet.set(p, theirs);
      }
    }
  }
  return meet;
}

}  // namespace kestrane::data_sync
