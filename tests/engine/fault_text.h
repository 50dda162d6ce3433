#pragma once

#include <string>

#include "engine/common/fault.h"

namespace vorn::test_support {

// The text of the engine fault `f` raises, or "no fault".
template <class F>
std::string fault_text(F&& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "no fault";
}

}  // namespace vorn::test_support
