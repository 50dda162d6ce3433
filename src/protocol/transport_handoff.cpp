#include "protocol/transport_handoff.h"

#include <string>

#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol_api/event/send_event_builders.h"
#include "protocol/control_signing.h"
#include "protocol/send_pipeline.h"

namespace kestrane::protocol {
namespace {

// The transport names events carry: "internet", "ble", "wifiDirect", ...
std::string event_name(TransportType kind) {
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

std::string kind_text(std::optional<TransportType> kind) { return kind ? event_name(*kind) : std::string("none"); }

// Refuses an id already handed off, else records it.
std::expected<void, ProtocolError> claim_outbound_id(ProtocolCore& core, const MessageId& id) {
  const std::string text = core::display_message_id(id);
  if (core.dedup().contains(text)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  core.dedup().check_and_record_outbound(text);
  return {};
}

void raise_deferred(ProtocolCore& core, const core::Message& message, const ProtocolError& error,
                    std::optional<std::int64_t> next_retry_at) {
  core.emit_event(
      event::message_deferred(message.id, message.recipient.as_str(), error.code(), 0, next_retry_at));
}

// What follows a transport's acceptance of the frame.
std::expected<MessageId, ProtocolError> settle_accepted(ProtocolCore& core, const core::Message& message,
                                                        std::optional<TransportType> previous, TransportType kind) {
  if (auto r = hand_unreachable_to_neighbors(core, message, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_transport_switch(core, previous, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_message_sent(core, message); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

}  // namespace

std::expected<MessageId, ProtocolError> send_internal_message(ProtocolCore& core, const std::string& recipient,
                                                              std::string content, core::MessagePriority priority,
                                                              InternalDelivery delivery) {
  auto state = core.run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  auto built = core.messages().new_message(recipient, std::move(content), priority, std::nullopt, std::nullopt);
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  core::Message& message = *built;
  const bool transient = delivery == InternalDelivery::Transient;
  if (transient) message.requires_ack = false;
  if (auto signed_ = sign_control_message(core, message); !signed_) return std::unexpected(std::move(signed_.error()));
  if (auto claimed = claim_outbound_id(core, message.id); !claimed) return std::unexpected(claimed.error());

  const std::optional<TransportType> previous = core.transports().last_transport();
  auto sent = core.sender().send(message);
  const std::optional<TransportType> current = core.transports().last_transport();
  if (sent) {
    if (auto r = hand_unreachable_to_neighbors(core, message, current); !r) return std::unexpected(std::move(r.error()));
  } else {
    if (!transient) defer_after_send_error(core, message, current ? current : previous);
    KLOG_WARN(kSendTarget, "Internal message send failed, message deferred",
              {"message_id", core::display_message_id(message.id)}, {"recipient", recipient},
              {"error", sent.error().display()});
  }
  if (auto r = emit_transport_switch(core, previous, current); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

std::expected<MessageId, ProtocolError> send_via_direct_link(ProtocolCore& core, const core::Message& message) {
  if (auto claimed = claim_outbound_id(core, message.id); !claimed) return std::unexpected(claimed.error());
  const std::string id_text = core::display_message_id(message.id);
  const std::optional<TransportType> previous = core.transports().last_transport();

  if (const std::optional<TransportType> link = core.sender().direct_link_transport(message.recipient.as_str())) {
    auto sent = core.sender().send_via(message, *link);
    if (sent) return settle_accepted(core, message, previous, *link);
    core.transports().router().record_failure(*link);
    KLOG_DEBUG(kSendTarget, "Direct mesh link refused the frame; falling back to transport selection",
               {"message_id", id_text}, {"transport", kind_text(*link)}, {"error", sent.error().display()});
  }

  auto sent = core.sender().send(message);
  const std::optional<TransportType> current = core.transports().last_transport();
  if (!sent) {
    const std::optional<std::int64_t> next = defer_after_send_error(core, message, current ? current : previous);
    KLOG_WARN(kSendTarget, "Send failed, message deferred", {"message_id", id_text},
              {"error", sent.error().display()});
    raise_deferred(core, message, sent.error(), next);
    return message.id;
  }
  if (auto r = hand_unreachable_to_neighbors(core, message, current); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_transport_switch(core, previous, current); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_message_sent(core, message); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

std::expected<MessageId, ProtocolError> send_via_forced_transport(ProtocolCore& core, const core::Message& message,
                                                                  TransportType kind) {
  if (auto claimed = claim_outbound_id(core, message.id); !claimed) return std::unexpected(claimed.error());
  const std::optional<TransportType> previous = core.transports().last_transport();
  auto sent = core.sender().send_via(message, kind);
  if (sent) return settle_accepted(core, message, previous, kind);

  const std::optional<std::int64_t> next = defer_after_send_error(core, message, kind);
  core.transports().router().record_failure(kind);
  KLOG_WARN(kSendTarget, "Send via forced transport failed, message deferred",
            {"message_id", core::display_message_id(message.id)}, {"transport", kind_text(kind)},
            {"error", sent.error().display()});
  raise_deferred(core, message, sent.error(), next);
  return message.id;
}

std::optional<std::int64_t> defer_after_send_error(ProtocolCore& core, const core::Message& message,
                                                   std::optional<TransportType> kind) {
  core.services().send->enforce_outbox_capacity(message);
  const std::uint32_t handed = core.services().relay->hand_to_neighbors(message);
  const std::optional<std::int64_t> next = core.retries().schedule_with_backoff(message, 0);
  KLOG_WARN(kSendTarget, "Deferred message due to send error", {"message_id", core::display_message_id(message.id)},
            {"transport", kind_text(kind)}, {"handed_to_mesh", std::to_string(handed)});
  return next;
}

std::expected<void, ProtocolError> hand_unreachable_to_neighbors(ProtocolCore& core, const core::Message& message,
                                                                 std::optional<TransportType> kind) {
  core.services().send->record_outbox_entry(message, kind, 1);
  if (auto r = core.services().send->register_pending_ack(message); !r) return std::unexpected(r.error());
  const std::string recipient = message.recipient.as_str();
  if (!core.services().relay->recipient_reachable(recipient)) {
    const std::uint32_t handed = core.services().relay->hand_to_neighbors(message);
    if (handed > 0)
      KLOG_DEBUG(kSendTarget, "Transport accepted a recipient it cannot reach; also handed to neighbors",
                 {"message_id", core::display_message_id(message.id)}, {"recipient", recipient},
                 {"handed_to_mesh", std::to_string(handed)});
  }
  return {};
}

std::expected<void, ProtocolError> emit_transport_switch(ProtocolCore& core, std::optional<TransportType> previous,
                                                         std::optional<TransportType> current) {
  if (!current || current == previous) return {};
  auto g = core.lock_shared_state();
  if (!g) {
    KLOG_ERROR(kSendTarget, "Failed to lock shared state for transport switch event: " + g.error().display());
    return std::unexpected(std::move(g.error()));
  }
  g->deliver_event(event::transport_switched(previous, *current, std::string(kDorsSelectedBetter)));
  return {};
}

std::expected<void, ProtocolError> emit_message_sent(ProtocolCore& core, const core::Message& message) {
  auto g = core.lock_shared_state();
  if (!g) {
    KLOG_ERROR(kSendTarget, "Failed to lock shared state for message sent event: " + g.error().display());
    return std::unexpected(std::move(g.error()));
  }
  g->deliver_event(event::message_sent_from(message));
  return {};
}

}  // namespace kestrane::protocol
