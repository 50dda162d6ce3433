#pragma once

#include <variant>

#include "engine/arena/container_idx.h"
#include "engine/common/id.h"
#include "engine/op/op.h"

namespace vorn {

struct CounterIncrement {
  double delta = 0;
};

// A local op as a transaction hands it to one container's state.
struct RawOp {
  ContainerIdx container;
  ID id;
  Lamport lamport = 0;
  std::variant<MapSet, CounterIncrement> content;
};

}  // namespace vorn
