/*
 * Turns a poisoned-lock report into a warning whose location field reads file:line:column of the
 * given source position.
 */
#include "base/sync.h"

#include <fmt/format.h>

#include "base/log.h"

namespace kestrane::base {

void log_poisoned(const char* message, const std::source_location& where) {
  KLOG_WARN(kSyncLogTarget, message,
            {"location", fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column())});
}

}  // namespace kestrane::base
