/*
 * Finds where a child sits in its parent: an ordinary child by asking the parent's state, a
 * mergeable one by checking the map entry under the key its name carries.
 */
#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"

namespace vorn {

std::optional<ChildIndex> DocumentState::get_child_index(ContainerIdx parent, const ContainerID& child) {
  auto m = parse_mergeable_name(child);
  if (!m) {
    auto st = store_.try_get_state_mut(parent);
    if (!st || !*st) return std::nullopt;
    return vorn::get_child_index(**st, child);
  }
  if (parent.kind() != ContainerType::map()) return std::nullopt;
  auto pid = arena_.idx_to_id(parent);
  if (!pid || !(*pid == m->parent)) return std::nullopt;
  auto v = store_.get_map_entry(parent, m->key);
  if (!v || !*v) return std::nullopt;
  auto kind = mergeable_marker_type(m->parent, m->key, **v);
  // A marker for another container type means this child is not the active one under the key.
  if (!kind || !(*kind == child.container_type())) return std::nullopt;
  return ChildIndex{InternalString(m->key)};
}

}  // namespace vorn
