#pragma once

#include <memory>

#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/custody_store.h"
#include "protocol_api/ports/dors_router.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

class TransportManager;

// Builds the protocol core's stateful components from their configuration
// sections. The handle supplies the real subsystems; tests supply fakes.
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual std::unique_ptr<DorsRouter> make_router(const DorsConfig& config) = 0;
  virtual std::unique_ptr<TransportManager> make_transport_manager(std::unique_ptr<DorsRouter> router) = 0;
  virtual std::unique_ptr<AckManager> make_ack_manager(std::uint64_t default_timeout_ms,
                                                       std::uint64_t max_pending_acks) = 0;
  virtual std::unique_ptr<RetryQueue> make_retry_queue(const RetryConfig& config) = 0;
  virtual std::unique_ptr<Deduplicator> make_deduplicator(const DedupConfig& config) = 0;
  // A capacity of 0 is taken as 1.
  virtual std::unique_ptr<SeenMessageCache> make_seen_cache(std::uint64_t capacity, Duration window) = 0;
  virtual std::unique_ptr<CustodyStore> make_custody_store(const CustodyConfig& config) = 0;
};

}  // namespace kestrane::protocol
