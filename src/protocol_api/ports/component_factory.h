#pragma once

#include <memory>

#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/route_scorer.h"
#include "protocol_api/ports/reliability.h"
#include "protocol_api/ports/transport_sender.h"

namespace kestrane::protocol {

class TransportRegistry;

// Builds the protocol core's stateful components from their configuration
// sections. The handle supplies the real subsystems; tests supply fakes.
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual std::unique_ptr<RouteScorer> make_router(const DorsConfig& config) = 0;
  // The sender works on the core's registry, which outlives it.
  virtual std::unique_ptr<TransportSender> make_transport_sender(TransportRegistry& registry) = 0;
  virtual std::unique_ptr<AckTracker> make_ack_manager(std::uint64_t default_timeout_ms,
                                                       std::uint64_t max_pending_acks) = 0;
  virtual std::unique_ptr<RetrySchedule> make_retry_queue(const RetryConfig& config) = 0;
  virtual std::unique_ptr<DuplicateFilter> make_deduplicator(const DedupConfig& config) = 0;
};

}  // namespace kestrane::protocol
