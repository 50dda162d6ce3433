#pragma once

// The components the handle builds its protocol core from: the DORS router,
// the transport manager and the reliability tables.

#include <memory>

#include "base/env.h"
#include "protocol_api/ports/component_factory.h"

namespace kestrane::ffi {

class HandleComponentFactory final : public protocol::ComponentFactory {
 public:
  explicit HandleComponentFactory(std::shared_ptr<base::Env> env) : env_(std::move(env)) {}

  std::unique_ptr<protocol::RouteScorer> make_router(const protocol::DorsConfig& config) override;
  std::unique_ptr<protocol::TransportSender> make_transport_sender(protocol::TransportRegistry& registry) override;
  std::unique_ptr<protocol::AckTracker> make_ack_manager(std::uint64_t default_timeout_ms,
                                                         std::uint64_t max_pending_acks) override;
  std::unique_ptr<protocol::RetrySchedule> make_retry_queue(const protocol::RetryConfig& config) override;
  std::unique_ptr<protocol::DuplicateFilter> make_deduplicator(const protocol::DedupConfig& config) override;

 private:
  std::shared_ptr<base::Env> env_;
};

}  // namespace kestrane::ffi
