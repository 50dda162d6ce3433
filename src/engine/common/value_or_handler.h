#pragma once

#include <variant>

#include "engine/common/value.h"
#include "engine/handler/handler.h"

namespace vorn {

// The payload of list delta items and map diff entries: a plain value or the
// handler of a child container.
class ValueOrHandler {
 public:
  ValueOrHandler(VornValue v) : v_(std::move(v)) {}  // NOLINT: both forms convert
  ValueOrHandler(Handler h) : v_(std::move(h)) {}    // NOLINT

  bool is_value() const { return v_.index() == 0; }
  const VornValue* value() const { return std::get_if<VornValue>(&v_); }
  const Handler* handler() const { return std::get_if<Handler>(&v_); }

  // A copy of the value, or for a handler the container value of its id.
  VornValue to_value() const {
    if (const auto* v = value()) return *v;
    return VornValue::from_container(handler()->id());
  }

  // Values by value equality; handlers when they name the same container.
  friend bool operator==(const ValueOrHandler& a, const ValueOrHandler& b) {
    if (a.is_value() != b.is_value()) return false;
    if (a.is_value()) return *a.value() == *b.value();
    return a.handler()->id() == b.handler()->id();
  }

 private:
  std::variant<VornValue, Handler> v_;
};

// Value(..) or Handler(..).
inline void debug_fmt(DebugFmt& f, const ValueOrHandler& v) {
  if (const auto* x = v.value()) {
    f.tuple("Value").field(*x).finish();
  } else {
    f.tuple("Handler").field(*v.handler()).finish();
  }
}

}  // namespace vorn
