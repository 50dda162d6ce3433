/*
 * Narrows the generic child index of a container to a TreeID: no index gives nullopt, an index of
 * another kind faults.
 */
#include "engine/doc/tree_handler.h"

#include <variant>

#include "engine/common/fault.h"
#include "engine/state/state_records.h"

namespace vorn {

std::optional<TreeID> TreeHandler::get_child_index(const ContainerID& child) const {
  auto at = child_index(child);
  if (!at) return std::nullopt;
  const auto* node = std::get_if<TreeID>(&at->v);
  if (!node) fault("internal error: a tree child placed by no node");
  return *node;
}

}  // namespace vorn
