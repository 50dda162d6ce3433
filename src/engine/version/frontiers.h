#pragma once

#include <cstddef>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/common/debug.h"
#include "engine/common/id.h"

namespace vorn {

// The op ids that head a version: none, one, or many (one per peer, the
// largest counter). The history layer builds on this.
class Frontiers {
 public:
  Frontiers() = default;
  // 0 ids: empty; 1: the single form; more: a peer seen twice keeps its
  // largest counter.
  static Frontiers from_ids(const std::vector<ID>& ids);

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_many() const { return v_.index() == 2; }
  std::size_t size() const;
  // The ids sorted by (peer, counter).
  std::vector<ID> sorted_ids() const;

  friend bool operator==(const Frontiers& a, const Frontiers& b) { return a.sorted_ids() == b.sorted_ids(); }

 private:
  std::variant<std::monostate, ID, std::unordered_map<PeerID, Counter>> v_;
};

// Frontiers([..]) with the head ids in their text form.
void debug_fmt(DebugFmt& f, const Frontiers& fr);

// A map from peer to the exclusive end of its counters.
struct VersionVector {
  std::unordered_map<PeerID, Counter> ends;
  friend bool operator==(const VersionVector&, const VersionVector&) = default;
};
void debug_fmt(DebugFmt& f, const VersionVector& vv);

}  // namespace vorn
