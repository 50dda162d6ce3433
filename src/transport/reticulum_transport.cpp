/*
 * Accepts messages only while the status is Available, queues them encoded, and leaves the host to
 * pull them through the base class's queue and confirmation handling.
 */
#include "transport/reticulum_transport.h"

#include <fmt/format.h>

#include "transport/transport_text.h"

namespace kestrane::transport {

ReticulumTransport::ReticulumTransport(std::shared_ptr<base::Env> env, std::string local_id)
    : ConfirmedFrameTransport(std::move(env), std::move(local_id),
                              Settings{kReticulumLogTarget, "Reticulum", kReticulumNominalQueue,
                                       kReticulumConfirmationTimeoutNs, true}) {}

Result<void> ReticulumTransport::send(const core::Message& message) {
  if (const TransportStatus s = status(); s != TransportStatus::Available)
    return std::unexpected(
        TransportError(TransportError::Kind::NotAvailable, fmt::format("Reticulum transport is {}", status_name(s))));
  enqueue(message, encode_transport_frame);
  // Follows the enqueue so that a host pulling as soon as it is notified finds the frame.
  notifier_.notify();
  return {};
}

Result<std::optional<PulledFrame>> ReticulumTransport::pull_frame() {
  // Filled for next_frame's sake only; the caller gets just its result.
  std::uint32_t expired = 0;
  return next_frame(expired);
}

Result<void> ReticulumTransport::stop() {
  // Goes before the clearing, so later sends are refused instead of refilling the queues.
  set_stopped();
  fail_all_pending_confirmations();
  clear_queues();
  return {};
}

}  // namespace kestrane::transport
