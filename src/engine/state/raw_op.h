#pragma once

#include <variant>
#include <vector>

#include "engine/arena/container_idx.h"
#include "engine/common/id.h"
#include "engine/op/op.h"

namespace vorn {

struct CounterIncrement {
  double delta = 0;
};

struct ListInsertValues {
  std::uint32_t pos = 0;
  std::vector<VornValue> values;
};

// A local op as a transaction hands it to one container's state.
struct RawOp {
  ContainerIdx container;
  ID id;
  Lamport lamport = 0;
  std::variant<MapSet, CounterIncrement, ListInsertValues, DeleteSpan, TreeOp, ListMove, ListSet> content;
};

}  // namespace vorn
