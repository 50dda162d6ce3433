#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/uuid.h"

namespace kestrane::telemetry {

// One cut batch waiting for upload.
struct QueuedBatch {
  // The sequence number of its record in the attached store; none while it
  // lives in memory only.
  std::optional<std::uint64_t> seq;
  std::string body;  // the batch's JSON text, sent as it is
  base::Uuid batch_id;
  std::int64_t created_at_ms = 0;
  std::uint32_t event_count = 0;

  bool operator==(const QueuedBatch&) const = default;
};

}  // namespace kestrane::telemetry
