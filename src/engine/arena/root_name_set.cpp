/*
 * Charges a root name's size against the budget once, however often it is offered.
 */
#include "engine/arena/root_name_set.h"

#include "engine/common/mergeable.h"

namespace vorn {

bool RootNameSet::try_insert(const ContainerID& id) {
  if (!id.is_root() || is_mergeable_name(id)) return true;
  if (names.count(id.name())) return true;
  std::size_t n = id.name().size();
  // A wrapped sum would otherwise look small enough.
  if (total + n < total || total + n > kBudget) return false;
  names.insert(id.name());
  total += n;
  return true;
}

}  // namespace vorn
