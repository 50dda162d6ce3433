/*
 * Applies the shared confirmed-frame behaviour to the Internet relay and adds its checks and
 * logging. A message passes from send into the outbound queue, leaves through pull_frame, and then
 * waits in the confirmation tracker until confirm_sent, report_send_failure, expiry or a
 * disconnect resolves it.
 */
#include "transport/internet_transport.h"

#include "base/log.h"

namespace kestrane::transport {

// The final `false` makes a frame expire on reaching the 15 s timeout, not just after passing it.
// The status starts as Unavailable, so send refuses messages until it is set to Available.
InternetTransport::InternetTransport(std::shared_ptr<base::Env> env, std::string local_id, std::string relay_url)
    : ConfirmedFrameTransport(std::move(env), std::move(local_id),
                              Settings{kInternetLogTarget, "Internet", kInternetNominalQueue,
                                       kInternetConfirmationTimeoutNs, false}),
      relay_url_(std::move(relay_url)) {}

Result<void> InternetTransport::send(const core::Message& message) {
  if (status() != TransportStatus::Available)
    return std::unexpected(TransportError(TransportError::Kind::NotAvailable, "Internet transport is not available"));
  enqueue(message, encode_message_json);
  // Success here means the message was queued; whether it was delivered is learned later from the
  // host's verdict.
  return {};
}

Result<std::optional<PulledFrame>> InternetTransport::pull_frame() {
  std::uint32_t expired = 0;
  auto unit = next_frame(expired);
  // Logged before the result is examined, so expiries are reported even when no frame is waiting.
  if (expired != 0)
    KLOG_WARN(kInternetLogTarget, "Pending confirmations expired, recorded as failures",
              {"expired_count", std::to_string(expired)});
  // The right side of the assignment is evaluated first, so the outbound lock is released before
  // the metrics lock is taken.
  if (unit && *unit) base::lock_or_recover(metrics_)->queue_depth = queued_messages();
  return unit;
}

void InternetTransport::confirm_sent(const std::string& message_id) {
  // False covers a repeated verdict or one arriving after expiry, so a late answer from the host
  // is just logged.
  if (!confirmations_.confirm(message_id)) {
    KLOG_DEBUG(kInternetLogTarget, "confirm_sent: unknown or already-resolved message", {"message_id", message_id});
    return;
  }
  KLOG_TRACE(kInternetLogTarget, "confirm_sent: recorded success", {"message_id", message_id},
             {"success_count", std::to_string(metrics().messages_sent)});
}

void InternetTransport::report_send_failure(const std::string& message_id) {
  if (!confirmations_.fail(message_id)) {
    KLOG_DEBUG(kInternetLogTarget, "report_send_failure: unknown or already-resolved message",
               {"message_id", message_id});
    return;
  }
  KLOG_TRACE(kInternetLogTarget, "report_send_failure: recorded failure", {"message_id", message_id},
             {"failure_count", std::to_string(metrics().messages_failed)});
}

std::uint32_t InternetTransport::fail_all_pending_confirmations() {
  const std::uint32_t n = ConfirmedFrameTransport::fail_all_pending_confirmations();
  if (n != 0)
    KLOG_WARN(kInternetLogTarget, "Failing all pending confirmations due to transport disconnect",
              {"count", std::to_string(n)});
  return n;
}

Result<void> InternetTransport::stop() {
  // Fails the frames already handed out; those still in the outbound queue are left there.
  fail_all_pending_confirmations();
  set_stopped();
  return {};
}

}  // namespace kestrane::transport
