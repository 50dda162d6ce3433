// The outbox's lifetime sweep: what outlived its lifetime is failed (or,
// relay-pushed, dropped quietly), idle parked recipients are forgotten and
// stale chunks let go.

#include "base/log.h"
#include "delivery/host_outcomes.h"
#include "delivery/send_road.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/connection_request_owner.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kAbortReason = "outbox lifetime exceeded";

}  // namespace

void SendRoad::sweep_outbox_lifetimes() {
  const std::int64_t now_ms = run_clock_.now_ms();
  const std::int64_t lifetime = links_.config.retry.outbox_max_lifetime_ms;
  const auto awaiting_ack = [this](const MessageId& id) { return acks_->is_pending(id); };

  for (const ExpiredOutboxEntry& x : outbox_.sweep(now_ms, lifetime)) {
    const std::string id_text = core::display_message_id(x.id);
    if (x.relay_pushed) {
      abort_media_transfer_for_message(x.id, kAbortReason);
      KLOG_DEBUG(kSendTarget, "Relay-pushed DM reached its redelivery window; dropping it silently",
                 {"message_id", id_text});
      continue;
    }
    // Raised (and so kept for the host) before the outbox record goes: a
    // process ended in between still reports the failure at the next start.
    if (host_was_handed_id(outbox_.find(x.id)))
      emit(protocol::event::MessageFailed{id_text, "Outbox lifetime exceeded", x.attempts});
    abort_media_transfer_for_message(x.id, kAbortReason);
    if (protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr)
      requests->request_undeliverable(x.id, id_text, "outbox_lifetime_exceeded");
  }
  outbox_.forget_idle_parked();
  for (const MessageId& id : outbox_.stale_chunks(now_ms, lifetime, awaiting_ack))
    abort_media_transfer_for_message(id, kAbortReason);
}

}  // namespace kestrane::delivery
