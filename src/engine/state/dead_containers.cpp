/*
 * Tells whether a container is cut off from the document by climbing its parents until one no
 * longer holds the child or none is left.
 */
#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"

namespace vorn {

bool DocumentState::is_deleted(ContainerIdx idx) {
  if (dead_containers_.contains(idx.raw)) return true;
  std::vector<ContainerIdx> path{idx};
  bool through_mergeable = false;
  bool dead = false;
  for (;;) {
    ContainerIdx cur = path.back();
    auto id = arena_.idx_to_id(cur);
    if (!id) fault("internal error: a container index the arena does not know");
    bool mergeable = is_mergeable_name(*id);
    through_mergeable = through_mergeable || mergeable;
    auto parent = arena_.get_parent(cur);
    if (!parent) {
      // The top of the climb is alive only as a root without a mergeable name.
      dead = !id->is_root() || mergeable;
      break;
    }
    if (!get_child_index(*parent, *id)) {
      dead = true;
      break;
    }
    path.push_back(*parent);
  }
  // A dead path that met a mergeable container is not cached, so the next call climbs again.
  if (dead && !through_mergeable) {
    for (ContainerIdx p : path) dead_containers_[p.raw] = true;
  } else if (!dead) {
    for (ContainerIdx p : path) dead_containers_.erase(p.raw);
  }
  return dead;
}

}  // namespace vorn
