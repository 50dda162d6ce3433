/*
 * Builds the concrete router, transport sender and reliability tables and returns each as an
 * owning pointer to the interface the protocol core works with. They are all constructed with the
 * factory's one env_, so they share a single environment. Order matters for one pair: the registry
 * must already hold its router when the transport sender is made, since the sender is built on
 * that router.
 */
#include "ffi/handle_components.h"

#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"
#include "reliability/seen_message_cache.h"
#include "router/dors_router.h"
#include "transport/transport_manager.h"

namespace kestrane::ffi {
using namespace protocol;  // NOLINT(google-build-using-namespace)

std::unique_ptr<RouteScorer> HandleComponentFactory::make_router(const protocol::DorsConfig& config) {
  return std::make_unique<router::DorsRouter>(env_, config);
}
// The downcast is not checked at run time, so make_router and this method must change together: a
// registry holding another kind of router would make it undefined behaviour.
std::unique_ptr<TransportSender> HandleComponentFactory::make_transport_sender(TransportRegistry& registry) {
  // The registry's router always comes from make_router above.
  return std::make_unique<transport::TransportManager>(env_, registry,
                                                       static_cast<router::DorsRouter&>(registry.router()));
}
std::unique_ptr<AckTracker> HandleComponentFactory::make_ack_manager(std::uint64_t default_timeout_ms,
                                                                     std::uint64_t max_pending_acks) {
  return std::make_unique<reliability::AckManager>(env_, default_timeout_ms,
                                                   static_cast<std::size_t>(max_pending_acks));
}
std::unique_ptr<RetrySchedule> HandleComponentFactory::make_retry_queue(const protocol::RetryConfig& config) {
  return std::make_unique<reliability::RetryQueue>(env_, config);
}
std::unique_ptr<DuplicateFilter> HandleComponentFactory::make_deduplicator(const protocol::DedupConfig& config) {
  return std::make_unique<reliability::Deduplicator>(env_, config);
}

}  // namespace kestrane::ffi
