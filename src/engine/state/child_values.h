#pragma once

#include "engine/arena/engine_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/value.h"
#include "engine/common/value_or_handler.h"

// Values of sequence states that may name a child container.

namespace vorn {

// The child container a value names, or null for a plain value.
const ContainerID* container_of(const VornValue& v);

// A value as an event carries it: a child container registered in the arena
// and handed out as an attached handler, anything else as itself.
ValueOrHandler event_value(const VornValue& v, EngineArena& arena);

}  // namespace vorn
