/*
 * Narrows the base handler's child look-up to a list position: an absent child stays none, any
 * other kind of place is a fault.
 */
#include "engine/doc/movable_list_handler.h"

#include <variant>

#include "engine/common/fault.h"
#include "engine/state/state_records.h"

namespace vorn {

std::optional<std::uint64_t> MovableListHandler::get_child_index(const ContainerID& child) const {
  auto at = child_index(child);
  if (!at) return std::nullopt;
  const auto* pos = std::get_if<std::uint64_t>(&at->v);
  if (!pos) fault("internal error: a movable list child placed by no position");
  return *pos;
}

}  // namespace vorn
