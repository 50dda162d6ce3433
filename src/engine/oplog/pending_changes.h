#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "engine/change/change.h"
#include "engine/version/version_vector.h"

namespace vorn {

// Where a remote change stands against a version vector.
struct ChangeReadiness {
  enum class Kind : std::uint8_t { AlreadyApplied, CanApplyDirectly, Pending };
  Kind kind = Kind::CanApplyDirectly;
  ID missing;  // for Pending: an id the change depends on that is not known
};

ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change);
// The same for a change whose atom length and peer's end in `vv` the
// caller has at hand. Inline: every change an import takes asks it once.
inline ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change, std::size_t len,
                                              Counter k) {
  const Counter c = change.id.counter;
  const std::int64_t e = static_cast<std::int64_t>(c) + static_cast<std::int64_t>(len);
  if (k >= e) return {ChangeReadiness::Kind::AlreadyApplied, {}};
  if (k < c) return {ChangeReadiness::Kind::Pending, ID{change.id.peer, c - 1}};
  ChangeReadiness out{ChangeReadiness::Kind::CanApplyDirectly, {}};
  change.deps.for_each([&](ID dep) {
    if (out.kind != ChangeReadiness::Kind::CanApplyDirectly) return;
    // A dep on the peer's own previous op, as most are, needs no look-up.
    const Counter end = dep.peer == change.id.peer ? k : vv.get(dep.peer);
    if (static_cast<std::int64_t>(end) - 1 < dep.counter) out = {ChangeReadiness::Kind::Pending, dep};
  });
  return out;
}

struct PendingChange {
  Change change;  // always a remote change
};

// Remote changes parked under the id they wait for, in arrival order.
class PendingChanges {
 public:
  using PeerMap = std::map<Counter, std::vector<PendingChange>>;

  // Appends the missing id to the key log first when one is given.
  void insert(std::vector<ID>* key_log, ID missing, Change change);
  bool empty() const { return by_peer_.empty(); }
  std::size_t change_count() const;
  std::unordered_map<PeerID, PeerMap, PeerHash>& by_peer() { return by_peer_; }
  const std::unordered_map<PeerID, PeerMap, PeerHash>& by_peer() const { return by_peer_; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [peer, m] : by_peer_)
      for (const auto& [ctr, list] : m)
        for (const auto& p : list) f(ID{peer, ctr}, p.change);
  }

 private:
  std::unordered_map<PeerID, PeerMap, PeerHash> by_peer_;
};

}  // namespace vorn
