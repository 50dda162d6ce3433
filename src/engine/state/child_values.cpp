#include "engine/state/child_values.h"

#include "engine/handler/handler.h"

namespace vorn {

const ContainerID* container_of(const VornValue& v) {
  return v.kind() == VornValue::Kind::Container ? &v.as_container() : nullptr;
}

// g++ 12 at -O2 and above reports the container id inside the copied value
// as maybe used uninitialised once the copy is moved into the result; the
// copy is whole and the id is only read when the value holds one.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
ValueOrHandler event_value(const VornValue& v, EngineArena& arena) {
  if (const ContainerID* c = container_of(v)) {
    arena.register_container(*c);
    return ValueOrHandler(Handler::attached(*c, nullptr));
  }
  return ValueOrHandler(v);
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace vorn
