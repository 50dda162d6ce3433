#include "engine/state/child_values.h"

#include "engine/handler/handler.h"

namespace vorn {

const ContainerID* container_of(const VornValue& v) {
  return v.kind() == VornValue::Kind::Container ? &v.as_container() : nullptr;
}

ValueOrHandler event_value(const VornValue& v, EngineArena& arena) {
  if (const ContainerID* c = container_of(v)) {
    arena.register_container(*c);
    return ValueOrHandler(Handler::attached(*c, nullptr));
  }
  return ValueOrHandler(v);
}

}  // namespace vorn
