/*
 * Ends outbox messages that have outlived the configured lifetime, along with the media transfers
 * tied to them. An expired entry already pushed to a relay ends without an event; any other raises
 * MessageFailed, and the connection request owner is told. Stale chunks come last and only abort
 * their transfers.
 */
#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/ports/connection_request_owner.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kOutboxSweepSendTarget = "kestrane::protocol::send";
constexpr const char* kAbortReason = "outbox lifetime exceeded";

}  // namespace

void ProtocolCore::sweep_outbox_lifetimes() {
  // One clock reading serves both scans, so entries and chunks are measured against the same
  // instant.
  const std::int64_t now_ms = env_->wall_clock_ms();
  const std::int64_t lifetime = config_.retry.outbox_max_lifetime_ms;
  // Lets both scans tell messages still awaiting an acknowledgement from the rest.
  const auto awaiting_ack = [this](const MessageId& id) { return send_road_.acks().is_pending(id); };

  for (const delivery::ExpiredOutboxEntry& x : send_road_.outbox().sweep(now_ms, lifetime, awaiting_ack)) {
    const std::string id_text = core::display_message_id(x.id);
    if (x.relay_pushed) {
      abort_media_transfer_for_message(x.id, kAbortReason);
      KLOG_DEBUG(kOutboxSweepSendTarget, "Relay-pushed DM reached its redelivery window; dropping it silently",
                 {"message_id", id_text});
      continue;
    }
    // Raised (and so kept for the host) before the outbox record goes: a
    // process ended in between still reports the failure at the next start.
    events_.emit(event::MessageFailed{id_text, "Outbox lifetime exceeded", x.attempts});
    abort_media_transfer_for_message(x.id, kAbortReason);
    // The owner is optional; without one the event alone carries the failure.
    if (ConnectionRequestOwner* requests = modules_.connection_request_owner())
      requests->request_undeliverable(x.id, id_text, "outbox_lifetime_exceeded", module_context_);
  }
  send_road_.outbox().forget_idle_parked();
  for (const MessageId& id : send_road_.outbox().stale_chunks(now_ms, lifetime, awaiting_ack))
    abort_media_transfer_for_message(id, kAbortReason);
}

}  // namespace kestrane::protocol
