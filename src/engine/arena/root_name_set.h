#pragma once

#include <cstddef>
#include <unordered_set>

#include "engine/common/container_id.h"
#include "engine/common/internal_string.h"

namespace vorn {

// Root container names, within a byte budget; mergeable roots and normal
// containers need no entry.
struct RootNameSet {
  static constexpr std::size_t kBudget = 262'144;
  std::size_t total = 0;
  std::unordered_set<InternalString> names;

  // False when adding the name would pass the budget; nothing changes then.
  bool try_insert(const ContainerID& id);
};

}  // namespace vorn
