#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace kestrane {

// A broken internal invariant. Thrown only where the program itself is wrong,
// never for bad input; caught at the exported-call wrapper, around listener
// and host-callback calls, and at engine import guards.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace kestrane

// Checks an internal invariant; a failure is a Panic naming the condition.
#define KESTRANE_ASSERT(cond)                                  \
  do {                                                         \
    if (!(cond)) ::kestrane::panic("assertion failed: " #cond); \
  } while (false)
