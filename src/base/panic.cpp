/*
 * Adds the caller's file and line to the message and throws it as a Panic.
 */
#include "base/panic.h"

#include <fmt/format.h>

namespace kestrane {

void panic(const std::string& message, std::source_location where) {
  throw Panic(fmt::format("{} ({}:{})", message, where.file_name(), where.line()));
}

}  // namespace kestrane
