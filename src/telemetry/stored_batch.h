#pragma once

// Reading back a batch body kept in the store: it must still be one complete
// batch as the batch writer makes it before it is queued again.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/uuid.h"

namespace kestrane::telemetry {

struct StoredBatchSummary {
  base::Uuid batch_id;
  std::uint32_t event_count = 0;  // saturated
};

// Nothing unless `body` is one batch object (members in any order, others
// skipped; or the nine values as an array in member order) followed only by
// white space.
std::optional<StoredBatchSummary> read_stored_batch(std::string_view body);

}  // namespace kestrane::telemetry
