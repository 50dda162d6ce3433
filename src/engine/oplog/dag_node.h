#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/id.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

namespace vorn {

// One run of consecutive operations of one peer; the first depends on
// `deps`, each later one on the one before it. Shared, and copied before a
// change when another holder exists.
struct DagNode {
  PeerID peer = 0;
  Counter cnt = 0;
  Lamport lamport = 0;
  std::uint64_t len = 1;
  Frontiers deps;
  // The version of everything the first operation depends on; set once.
  mutable std::optional<PersistentVersionVector> vv;
  bool has_successor = false;

  ID id_start() const { return {peer, cnt}; }
  ID id_end() const { return {peer, static_cast<Counter>(cnt + static_cast<std::int64_t>(len))}; }
  ID id_last() const { return {peer, static_cast<Counter>(cnt + static_cast<std::int64_t>(len) - 1)}; }
  Counter ctr_end() const { return static_cast<Counter>(cnt + static_cast<std::int64_t>(len)); }
  Lamport lamport_last() const { return lamport + static_cast<Lamport>(len) - 1; }
  bool contains(ID id) const {
    return id.peer == peer && id.counter >= cnt && static_cast<std::int64_t>(id.counter) < cnt + static_cast<std::int64_t>(len);
  }

  std::shared_ptr<DagNode> slice(std::uint64_t from, std::uint64_t to) const;
};

using DagNodePtr = std::shared_ptr<DagNode>;

// Appends the node, or folds it into the last node when it continues it.
// A node that continues the last one in counter and lamport but does not
// depend on its last op is stored history that cannot be trusted: false.
bool push_merging(std::vector<DagNodePtr>& list, DagNodePtr node);

// A private copy of the node put in its place.
DagNode& copy_shared_node(DagNodePtr& node);
// The node itself when no one else holds it, else a private copy put in its
// place. Inline: every change that extends a node asks it.
inline DagNode& make_unique_node(DagNodePtr& node) { return node.use_count() > 1 ? copy_shared_node(node) : *node; }

}  // namespace vorn
