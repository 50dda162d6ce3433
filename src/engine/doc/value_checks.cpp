/*
 * Walks nested lists and maps from an explicit stack and stops with an error at the first
 * container met.
 */
#include "engine/doc/value_checks.h"

#include <vector>

namespace vorn {

std::expected<void, VornError> check_no_container(const VornValue& value) {
  using K = VornValue::Kind;
  // A value of any other kind has nothing nested, so it returns before the vector allocates.
  switch (value.kind()) {
    case K::List:
    case K::Map:
    case K::Container: break;
    default: return {};
  }
  // Holds pointers into the caller's value, so nested elements are not copied.
  std::vector<const VornValue*> stack{&value};
  while (!stack.empty()) {
    const VornValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case K::Container: return std::unexpected(VornError::ArgErr{kContainerAsValue});
      case K::List:
        for (const VornValue& e : v->as_list()) stack.push_back(&e);
        break;
      case K::Map:
        for (const auto& [k, e] : v->as_map().entries) stack.push_back(&e);
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace vorn
