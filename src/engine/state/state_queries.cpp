/*
 * Answers whether a container exists, whether it is attached to the document, and whether the
 * document is empty enough to take a snapshot. Existence is looked up in the arena and the store,
 * while attachment climbs from parent to parent and asks each one whether it still holds the
 * child.
 */
#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"

namespace vorn {

bool DocumentState::does_container_exist(const ContainerID& id) {
  if (id.is_root() && !is_mergeable_name(id)) return true;
  if (!id.is_root()) {
    if (auto idx = arena_.id_to_idx(id); idx && arena_.get_depth(*idx) != 0) return true;
    return store_.contains(id);
  }
  if (store_.contains(id)) return true;
  return is_container_attached(id);
}

bool DocumentState::is_container_attached(const ContainerID& id) {
  if (id.is_root() && !is_mergeable_name(id)) return true;
  auto idx = arena_.id_to_idx(id);
  if (!idx) {
    // The two methods call each other but cannot recurse forever: this call is made only for names
    // that are not mergeable, and does_container_exist calls back only for mergeable roots.
    if (!is_mergeable_name(id) && !does_container_exist(id)) return false;
    idx = arena_.register_container(id);
  }
  ContainerIdx at = *idx;
  for (std::size_t steps = 0;; ++steps) {
    auto cur = arena_.idx_to_id(at);
    if (!cur) fault("internal error: a registered container without its id");
    auto parent = arena_.get_parent(at);
    if (!parent) return cur->is_root() && !is_mergeable_name(*cur);
    if (!get_child_index(*parent, *cur)) return false;
    at = *parent;
    // A chain with more steps than there are containers must have visited one twice.
    if (steps > arena_.container_count()) fault("internal error: a loop of container parents");
  }
}

bool DocumentState::can_import_snapshot() {
  if (in_txn_) return false;
  if (!arena_.is_empty()) return false;
  if (!store_.inner().kv().is_empty()) return false;
  return store_.inner().all_slots_empty();
}

}  // namespace vorn
