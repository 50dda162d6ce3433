#pragma once

#include <cstdint>
#include <limits>

#include "engine/common/id.h"
#include "engine/version/frontiers.h"

namespace vorn {

// The leading part of one DAG node: from its first op up to and including
// a chosen op. The unit every backward walk of the DAG moves around.
struct NodeSpan {
  Frontiers deps;  // of the node's first op
  ID id;           // the node's first op
  std::uint64_t len = 1;
  Lamport lamport = 0;  // of the node's first op

  Counter last_counter() const {
    std::int64_t c = static_cast<std::int64_t>(id.counter) + static_cast<std::int64_t>(len) - 1;
    if (c > std::numeric_limits<Counter>::max()) return std::numeric_limits<Counter>::max();
    if (c < std::numeric_limits<Counter>::min()) return std::numeric_limits<Counter>::min();
    return static_cast<Counter>(c);
  }
  ID last_id() const { return {id.peer, last_counter()}; }
  Lamport last_lamport() const { return lamport + static_cast<Lamport>(len) - 1; }
  bool contains(ID x) const {
    return x.peer == id.peer && x.counter >= id.counter &&
           static_cast<std::int64_t>(x.counter) < static_cast<std::int64_t>(id.counter) + static_cast<std::int64_t>(len);
  }
  // The same node, both spans starting at its first op.
  bool same_node(const NodeSpan& o) const { return id == o.id; }
};

// Span order: greater last lamport, then greater peer, then the shorter span
// (of two ending at one op, the later start) is the greater.
inline bool span_less(const NodeSpan& a, const NodeSpan& b) {
  if (a.last_lamport() != b.last_lamport()) return a.last_lamport() < b.last_lamport();
  if (a.id.peer != b.id.peer) return a.id.peer < b.id.peer;
  return a.len > b.len;
}

}  // namespace vorn
