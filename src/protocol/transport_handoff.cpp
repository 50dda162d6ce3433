/*
 * Takes a finished message, claims its id in the duplicate filter and tries to place it on a
 * transport. An accepted frame is entered in the outbox and the pending acknowledgements, and a
 * copy goes to mesh neighbors when the recipient is not directly reachable. A refused one goes to
 * the retry queue, save for transient internal messages, and the caller still gets the message id.
 * Events for transport switches, sent messages and deferrals tell the host what happened.
 */
#include "protocol/transport_handoff.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "protocol_api/event/send_event_builders.h"
#include "protocol/ack_routing.h"
#include "protocol/control_signing.h"

namespace kestrane::protocol {
namespace {

// The transport names events carry: "internet", "ble", "wifiDirect", ...
std::string event_name(TransportType kind) {
  // The enum value is the index into the name table, so the table has to follow the order of the
  // enum.
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(kind)]);
}

std::string kind_text(std::optional<TransportType> kind) { return kind ? event_name(*kind) : std::string("none"); }

// Refuses an id already handed off, else records it.
std::expected<void, ProtocolError> claim_outbound_id(DuplicateFilter& dedup, const MessageId& id) {
  // The filter is keyed by the display form of the id, so the lookup and the recording must use
  // the same text. The claim is made before any send and is not taken back on failure: a refused
  // message goes on through the retry queue, and handing the same id in again is an error.
  const std::string text = core::display_message_id(id);
  if (dedup.contains(text)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  dedup.check_and_record_outbound(text);
  return {};
}

std::expected<void, ProtocolError> emit_transport_switch(SharedStateCell& shared, std::optional<TransportType> previous,
                                                         std::optional<TransportType> current) {
  // Silent when no transport is known or it stayed the same. From none to BLE gives an event
  // without a previous transport; from BLE to BLE gives nothing.
  if (!current || current == previous) return {};
  auto g = shared.lock();
  if (!g) {
    KLOG_ERROR(delivery::kSendTarget, "Failed to lock shared state for transport switch event: " + g.error().display());
    return std::unexpected(std::move(g.error()));
  }
  g->deliver_event(event::transport_switched(previous, *current, std::string(kDorsSelectedBetter)));
  return {};
}

std::expected<void, ProtocolError> emit_message_sent(SharedStateCell& shared, const core::Message& message,
                                                     std::string_view host_content) {
  auto g = shared.lock();
  if (!g) {
    KLOG_ERROR(delivery::kSendTarget, "Failed to lock shared state for message sent event: " + g.error().display());
    return std::unexpected(std::move(g.error()));
  }
  g->deliver_event(event::message_sent_from(message, host_content));
  return {};
}

}  // namespace

// What follows a transport's acceptance of the frame.
std::expected<MessageId, ProtocolError> ProtocolCore::settle_accepted(const core::Message& message,
                                                                      std::string_view host_content,
                                                                      std::optional<TransportType> previous,
                                                                      TransportType kind) {
  // The outbox entry and the pending acknowledgement come first, so they are in place by the time
  // the host hears of the message. A step that fails returns its error and the later ones are
  // skipped.
  if (auto r = hand_unreachable_to_neighbors(message, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_transport_switch(*shared_, previous, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_message_sent(*shared_, message, host_content); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

// Builds, signs and sends a message of the core's own. The host gets neither a sent nor a deferred
// event for it, only a possible transport switch. A refused send still returns the id; errors come
// from the steps around the send, such as a core that is not running or a signature that fails.
std::expected<MessageId, ProtocolError> ProtocolCore::send_internal_message(const std::string& recipient,
                                                                            std::string content,
                                                                            core::MessagePriority priority,
                                                                            InternalDelivery delivery) {
  auto state = run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  auto built = messages_.new_message(recipient, std::move(content), priority, std::nullopt, std::nullopt);
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  core::Message& message = *built;
  const bool transient = delivery == InternalDelivery::Transient;
  if (transient) message.requires_ack = false;
  // Signed once requires_ack has its final value, and before the claim, so a message that cannot
  // be signed leaves no id in the duplicate filter.
  if (auto signed_ = sign_control_message(message); !signed_) return std::unexpected(std::move(signed_.error()));
  if (auto claimed = claim_outbound_id(*dedup_, message.id); !claimed) return std::unexpected(claimed.error());

  // Read before the send, since the value after it is compared with this one to detect a switch.
  const std::optional<TransportType> previous = transports_.last_transport();
  auto sent = sender_->send(message);
  const std::optional<TransportType> current = transports_.last_transport();
  if (sent) {
    if (auto r = hand_unreachable_to_neighbors(message, current); !r) return std::unexpected(std::move(r.error()));
  } else {
    // A transient message is not put in the retry queue. The transport passed here only ends up in
    // the log line of the deferral.
    if (!transient) defer_after_send_error(message, current ? current : previous);
    KLOG_WARN(delivery::kSendTarget, "Internal message send failed, message deferred",
              {"message_id", core::display_message_id(message.id)}, {"recipient", recipient},
              {"error", sent.error().display()});
  }
  // Reached after a refused send as well, unlike in send_via_direct_link, where a deferral returns
  // before the switch event.
  if (auto r = emit_transport_switch(*shared_, previous, current); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

// Tries the recipient's direct link first and falls back to transport selection when there is none
// or it refuses the frame. Only when selection fails too is the message deferred. The single claim
// at the top covers both attempts, so the fallback is not mistaken for a duplicate.
std::expected<MessageId, ProtocolError> ProtocolCore::send_via_direct_link(const core::Message& message,
                                                                           std::string_view host_content) {
  if (auto claimed = claim_outbound_id(*dedup_, message.id); !claimed) return std::unexpected(claimed.error());
  const std::string id_text = core::display_message_id(message.id);
  const std::optional<TransportType> previous = transports_.last_transport();

  if (const std::optional<TransportType> link = sender_->direct_link_transport(message.recipient.as_str())) {
    auto sent = sender_->send_via(message, *link);
    // Settled with the link itself rather than the last transport, so the switch event and the
    // outbox entry name the transport that took the frame.
    if (sent) return settle_accepted(message, host_content, previous, *link);
    // Noted before the fallback, so the router already has the failure on record when selection
    // runs.
    transports_.router().record_failure(*link);
    KLOG_DEBUG(delivery::kSendTarget, "Direct mesh link refused the frame; falling back to transport selection",
               {"message_id", id_text}, {"transport", kind_text(*link)}, {"error", sent.error().display()});
  }

  auto sent = sender_->send(message);
  const std::optional<TransportType> current = transports_.last_transport();
  if (!sent) {
    const std::optional<std::int64_t> next = defer_after_send_error(message, current ? current : previous);
    KLOG_WARN(delivery::kSendTarget, "Send failed, message deferred", {"message_id", id_text},
              {"error", sent.error().display()});
    events_.emit(event::message_deferred(message.id, message.recipient.as_str(), sent.error().code(), 0, next));
    // A deferral is a success to the caller: the id is valid and the event above carries the error
    // code and what the retry queue answered.
    return message.id;
  }
  if (auto r = hand_unreachable_to_neighbors(message, current); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_transport_switch(*shared_, previous, current); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_message_sent(*shared_, message, host_content); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

// Uses the given transport and no other: a refusal does not fall back to selection but defers the
// message at once. The retry queue receives the message without the forced kind.
std::expected<MessageId, ProtocolError> ProtocolCore::send_via_forced_transport(const core::Message& message,
                                                                                std::string_view host_content,
                                                                                TransportType kind) {
  if (auto claimed = claim_outbound_id(*dedup_, message.id); !claimed) return std::unexpected(claimed.error());
  const std::optional<TransportType> previous = transports_.last_transport();
  auto sent = sender_->send_via(message, kind);
  if (sent) return settle_accepted(message, host_content, previous, kind);

  const std::optional<std::int64_t> next = defer_after_send_error(message, kind);
  transports_.router().record_failure(kind);
  KLOG_WARN(delivery::kSendTarget, "Send via forced transport failed, message deferred",
            {"message_id", core::display_message_id(message.id)}, {"transport", kind_text(kind)},
            {"error", sent.error().display()});
  events_.emit(event::message_deferred(message.id, message.recipient.as_str(), sent.error().code(), 0, next));
  return message.id;
}

// Returns how many neighbors the carrier reports, or 0 without a mesh carrier. The count is capped
// instead of cut: 4,294,967,300 becomes 4,294,967,295, where a bare cast would give 4.
std::uint32_t ProtocolCore::hand_to_neighbors(const core::Message& message) {
  MeshCarrier* carrier = modules_.mesh_carrier();
  if (!carrier) return 0;
  const std::uint64_t n = carrier->hand_to_neighbors(message, module_context_);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Makes room in the outbox, offers the message to mesh neighbors and schedules a retry. The retry
// is scheduled however many neighbors took a copy, because a copy handed over is no proof of
// delivery. The result is the retry queue's answer, which callers put in the deferred event.
std::optional<std::int64_t> ProtocolCore::defer_after_send_error(const core::Message& message,
                                                                 std::optional<TransportType> kind) {
  send_road_.enforce_outbox_capacity(message);
  const std::uint32_t handed = hand_to_neighbors(message);
  const std::optional<std::int64_t> next = send_road_.retries().schedule_with_backoff(message, 0);
  KLOG_WARN(delivery::kSendTarget, "Deferred message due to send error", {"message_id", core::display_message_id(message.id)},
            {"transport", kind_text(kind)}, {"handed_to_mesh", std::to_string(handed)});
  return next;
}

// Does the bookkeeping of an accepted frame for every recipient; only the hand-over to neighbors
// depends on reachability. An error from registering the acknowledgement returns before any
// neighbor gets a copy.
std::expected<void, ProtocolError> ProtocolCore::hand_unreachable_to_neighbors(const core::Message& message,
                                                                               std::optional<TransportType> kind) {
  send_road_.record_outbox_entry(message, kind, 1);
  if (auto r = send_road_.register_pending_ack(message); !r) return std::unexpected(r.error());
  const std::string recipient = message.recipient.as_str();
  // Acceptance by a transport does not mean the recipient is in reach, so the mesh gets a copy
  // too. Finding no neighbor is not an error, as the transport already holds the frame.
  if (!peer_directly_reachable(ack_routing_context(), recipient)) {
    const std::uint32_t handed = hand_to_neighbors(message);
    if (handed > 0)
      KLOG_DEBUG(delivery::kSendTarget, "Transport accepted a recipient it cannot reach; also handed to neighbors",
                 {"message_id", core::display_message_id(message.id)}, {"recipient", recipient},
                 {"handed_to_mesh", std::to_string(handed)});
  }
  return {};
}

}  // namespace kestrane::protocol
