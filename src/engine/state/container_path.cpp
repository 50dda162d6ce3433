/*
 * Builds the path from a root down to a container by climbing the arena's parent links, asking at
 * each step for the child's index in its parent. No path is returned when a link is broken, as for
 * a deleted container.
 */
#include <algorithm>

#include "base/log.h"
#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"

namespace vorn {

namespace {
constexpr const char* kPathTarget = "vorn_internal::state";
}  // namespace

std::optional<ContainerPath> DocumentState::resolve_path(ContainerIdx idx) {
  ContainerPath steps;
  ContainerIdx at = idx;
  for (std::size_t depth = 0;; ++depth) {
    auto id = arena_.idx_to_id(at);
    if (!id) fault("internal error: a container index the arena does not hold");
    auto parent = arena_.get_parent(at);
    if (parent) {
      auto index = get_child_index(*parent, *id);
      if (!index) {
        KLOG_WARN(kPathTarget, "Missing in parent's children");
        return std::nullopt;
      }
      steps.emplace_back(*id, std::move(*index));
      at = *parent;
      // A parent chain longer than the arena is a loop no history can make.
      if (depth > arena_.container_count()) fault("internal error: a loop of container parents");
      continue;
    }
    // Tested before is_root, so that a mergeable container without a parent ends without a path
    // instead of being taken for a root.
    if (is_mergeable_name(*id)) {
      KLOG_INFO(kPathTarget, "Missing parent - mergeable container is inactive", {"id", to_string(*id)});
      return std::nullopt;
    }
    if (id->is_root()) {
      steps.emplace_back(*id, ChildIndex{id->name()});
      break;
    }
    KLOG_INFO(kPathTarget, "Missing parent - container is deleted", {"id", to_string(*id)});
    return std::nullopt;
  }
  // The steps were gathered from the container upwards; callers get them root first.
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace vorn
