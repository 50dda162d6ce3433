#pragma once

#include <string>

#include "base/panic.h"

namespace vorn {

// An engine fault: a broken internal invariant or a caller breaking a
// documented precondition. Never raised for bad input, which gets a VornError.
// The text is exactly the defined message; the engine's import guards and the
// exported boundary catch it as a Panic.
class Fault : public kestrane::Panic {
 public:
  explicit Fault(const std::string& message) : kestrane::Panic(message) {}
};

[[noreturn]] void fault(std::string message);

// Texts shared by several faults.
inline constexpr const char* kUnwrapNone = "called `Option::unwrap()` on a `None` value";
inline constexpr const char* kUnreachable = "internal error: entered unreachable code";

}  // namespace vorn

// Checks an engine invariant; a failure is a Fault naming the condition.
#define VORN_ASSERT(cond)                                    \
  do {                                                       \
    if (!(cond)) ::vorn::fault("assertion failed: " #cond); \
  } while (false)
