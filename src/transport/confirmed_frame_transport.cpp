/*
 * Queues encoded frames for a host that pulls them one at a time and later reports whether they
 * were delivered. A message is encoded on enqueue and waits in outbound_; next_frame() pops it and
 * registers its id with confirmations_, where a verdict or the timeout ends the wait. Leaving
 * Available fails the frames already handed out but keeps the queued ones.
 */
#include "transport/confirmed_frame_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "protocol_api/message/reserved_markers.h"
#include "transport/transport_text.h"

namespace kestrane::transport {

// Returns nothing unless the content begins with one of three group markers. The fields are
// gathered at enqueue time, since the message itself is not kept in the queue.
std::optional<GroupRelayFields> group_relay_fields(const core::Message& message) {
  const std::string_view content = message.content;
  if (!content.starts_with(protocol::kGroupLeaveMarker) && !content.starts_with(protocol::kGroupRelayRegMarker) &&
      !content.starts_with(protocol::kGroupRelayBcastMarker))
    return std::nullopt;
  return GroupRelayFields{message.sender.as_str(), message.hop_count, message.content};
}

void ConfirmedFrameTransport::enqueue(const core::Message& message,
                                      Result<base::Bytes> (*encode)(const core::Message&)) {
  // A failed encoding is queued too, with its error in place of the data; the caller learns of it
  // when next_frame() reaches that entry.
  WaitingFrame waiting{encode(message), core::display_message_id(message.id), message.recipient.as_str(),
                       message.reply_to_msg, group_relay_fields(message)};
  std::size_t depth = 0;
  {
    auto q = base::lock_or_recover(outbound_);
    q->push_back(std::move(waiting));
    // The depth is read under the queue lock and written to the metrics after its release, so the
    // two locks are not nested.
    depth = q->size();
  }
  auto m = base::lock_or_recover(metrics_);
  m->queue_depth = depth;
  m->congestion = std::min(1.0f, static_cast<float>(depth) / static_cast<float>(settings_.nominal_queue));
}

void ConfirmedFrameTransport::set_status(TransportStatus next) {
  TransportStatus old;
  {
    auto s = base::lock_or_recover(status_);
    old = *s;
    *s = next;
  }
  if (next == TransportStatus::Available) {
    if (const std::size_t queued = queued_messages())
      KLOG_INFO(settings_.log_target,
                fmt::format("{} transport available, {} messages pending in queue", settings_.label, queued),
                {"pending_messages", std::to_string(queued)});
  } else if (old == TransportStatus::Available) {
    fail_all_pending_confirmations();
    if (const std::size_t queued = queued_messages())
      KLOG_WARN(settings_.log_target,
                fmt::format("{} transport disconnected with {} messages in queue (will retry)", settings_.label,
                            queued),
                {"pending_messages", std::to_string(queued)}, {"new_status", std::string(status_name(next))});
  }
}

void ConfirmedFrameTransport::clear_queues() {
  base::lock_or_recover(outbound_)->clear();
  base::lock_or_recover(inbound_)->clear();
}

Result<std::optional<PulledFrame>> ConfirmedFrameTransport::next_frame(std::uint32_t& expired) {
  // Expiry runs before the queue is looked at, so the caller gets its count even when the pull
  // yields no frame or an error.
  expired =
      confirmations_.expire(env_->monotonic_ns(), settings_.confirmation_timeout_ns, settings_.expire_strictly_after);
  std::optional<WaitingFrame> next;
  {
    auto q = base::lock_or_recover(outbound_);
    if (q->empty()) return std::nullopt;
    next.emplace(std::move(q->front()));
    q->pop_front();
  }
  // The entry has already been popped, so one bad encoding does not block the frames behind it,
  // and it never starts a wait.
  if (!next->data) return std::unexpected(std::move(next->data.error()));
  PulledFrame pulled{OutboundUnit{std::move(next->target), std::move(*next->data)}, std::move(next->recipient),
                     next->reply_to_msg, std::move(next->group_relay)};
  // The wait is registered before the frame is returned, so a verdict from the host finds it
  // pending. The id is read from pulled because next->target has been moved from.
  confirmations_.await(pulled.unit.target, env_->monotonic_ns());
  return pulled;
}

Result<std::optional<OutboundUnit>> ConfirmedFrameTransport::get_next_message() {
  auto pulled = pull_frame();
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  if (!*pulled) return std::nullopt;
  return std::move((*pulled)->unit);
}

}  // namespace kestrane::transport
