#include "transport/confirmed_frame_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "transport/transport_text.h"

namespace kestrane::transport {

void ConfirmedFrameTransport::enqueue(const core::Message& message) {
  std::size_t depth = 0;
  {
    auto q = base::lock_or_recover(outbound_);
    q->push_back(message);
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

Result<std::optional<OutboundUnit>> ConfirmedFrameTransport::get_next_message() {
  auto pulled = pull_frame();
  if (!pulled) return std::unexpected(std::move(pulled.error()));
  if (!*pulled) return std::nullopt;
  return std::move((*pulled)->unit);
}

}  // namespace kestrane::transport
