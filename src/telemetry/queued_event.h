#pragma once

#include <cstdint>

#include "base/uuid.h"
#include "telemetry/wire_event.h"

namespace kestrane::telemetry {

// An entry of the recording buffer: the event, its Unix time in ms and the
// telemetry session it belongs to.
struct QueuedEvent {
  WireEvent event;
  std::int64_t ts_ms = 0;
  base::Uuid session_id;

  bool operator==(const QueuedEvent&) const = default;
};

}  // namespace kestrane::telemetry
