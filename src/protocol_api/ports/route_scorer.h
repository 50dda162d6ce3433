#pragma once

#include "core/transport_type.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::protocol {

// What the protocol core asks of the transport router.
class RouteScorer {
 public:
  virtual ~RouteScorer() = default;
  // Resets the kind's consecutive-failure count.
  virtual void record_success(core::TransportType kind) = 0;
  // Adds one to the kind's consecutive-failure count.
  virtual void record_failure(core::TransportType kind) = 0;
  // True when the escalation check names a reason and does not hold it back.
  virtual bool should_escalate_to_wifi() const = 0;
  // The router's live configuration, read back and replaced whole (unchecked;
  // every piece of router state stays).
  virtual DorsConfig dors_config() const = 0;
  virtual void update_dors_config(const DorsConfig& config) = 0;
};

}  // namespace kestrane::protocol
