// Placing a built message on a transport: outbound duplicate suppression, a
// direct mesh link, a forced transport or the scored choice, the bookkeeping
// of an accepted frame, and the deferral of a refused one to the retry queue.

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "base/log.h"
#include "delivery/send_road.h"
#include "protocol_api/event/send_event_builders.h"
#include "protocol_api/message/mesh_resend.h"
#include "protocol_api/message/session_acknowledgements.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/mesh_carrier.h"
#include "protocol_api/sealer.h"
#include "reliability/retry_queue.h"

namespace kestrane::delivery {
namespace {

// Bounds handed_frames_ and handed_frames_order_ together. The 257th new id pushes out the oldest,
// so at most 256 remain after each hand-off.
constexpr std::size_t kHandedFramesKept = 256;

// The transport names events carry: "internet", "ble", "wifiDirect", ...
std::string placing_kind_text(std::optional<TransportType> kind) {
  if (!kind) return "none";
  // The enum value is used directly as an index, so kNames must list the transports in the order
  // of the enum's values.
  return std::string(base::json::NamedEnum<TransportType>::kNames[static_cast<std::size_t>(*kind)]);
}

}  // namespace

// Marks an id as sent before any transport sees it, and refuses one already seen. The mark stays
// when the send then fails. Queued retries therefore call the sender directly in
// process_due_retries, while a resealed chunk, which passes through here again, needs an id not
// seen before.
std::expected<void, ProtocolError> SendRoad::claim_outbound_id(const MessageId& id) {
  const std::string text = core::display_message_id(id);
  if (links_.seen.contains(text)) return std::unexpected(ProtocolError::internal(kDuplicateMessage));
  links_.seen.check_and_record_outbound(text);
  return {};
}

// Tells the host that the carrier changed between two readings of the last transport. The callers
// take the first reading before they send, since the send itself may change it.
std::expected<void, ProtocolError> SendRoad::emit_transport_switch(std::optional<TransportType> previous,
                                                                   std::optional<TransportType> current) {
  // No current transport means nothing to report. From none to BLE raises an event with an empty
  // previous side; from BLE to BLE raises none.
  if (!current || current == previous) return {};
  auto r = surroundings_.emit_checked(
      protocol::event::transport_switched(previous, *current, std::string(kDorsSelectedBetter)));
  if (!r) KLOG_ERROR(kSendTarget, "Failed to lock shared state for transport switch event: " + r.error().display());
  return r;
}

// The shared ending of a host message that a transport accepted: bookkeeping first, then the
// switch event, then the sent event. The first step to fail ends it, and its error reaches the
// caller although the frame has already been handed over.
std::expected<MessageId, ProtocolError> SendRoad::settle_accepted(const core::Message& message,
                                                                  std::string_view host_content,
                                                                  std::optional<TransportType> previous,
                                                                  std::optional<TransportType> kind) {
  // The outbox entry and the acknowledgement are registered before the host hears of the message,
  // so a message reported as sent is already tracked.
  if (auto r = hand_unreachable_to_neighbors(message, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = emit_transport_switch(previous, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = surroundings_.emit_checked(protocol::event::message_sent_from(message, host_content)); !r) {
    KLOG_ERROR(kSendTarget, "Failed to lock shared state for message sent event: " + r.error().display());
    return std::unexpected(std::move(r.error()));
  }
  return message.id;
}

// Sends a message of the library's own through the scored choice. A refused send still returns the
// message id: the message waits in the retry queue or, when transient, is given up. Errors are
// left for a road that is not running, a message that cannot be built, signed or claimed, and
// failed bookkeeping or events.
std::expected<MessageId, ProtocolError> SendRoad::send_internal(const std::string& recipient, std::string content,
                                                                core::MessagePriority priority,
                                                                protocol::InternalDelivery delivery,
                                                                std::optional<std::string_view> sealed_from) {
  auto running = surroundings_.running();
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return std::unexpected(ProtocolError::not_started());
  auto built = links_.messages.new_message(recipient, std::move(content), priority, std::nullopt, std::nullopt);
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  core::Message& message = *built;
  const bool transient = delivery == protocol::InternalDelivery::Transient;
  // Cleared before signing, so that the message is not altered after its signature is made.
  if (transient) message.requires_ack = false;
  if (auto signed_ = surroundings_.sign(message); !signed_) return std::unexpected(std::move(signed_.error()));
  if (auto claimed = claim_outbound_id(message.id); !claimed) return std::unexpected(claimed.error());
  // A transient message is never queued for retry here, so it has no need of the content for a
  // fresh seal.
  if (sealed_from && !transient) {
    core::PendingMessage origin;
    origin.message_id = message.id;
    origin.content = std::string(*sealed_from);
    origin.priority = message.priority;
    put_pending_message(message.id, std::move(origin));
  }

  const std::optional<TransportType> previous = links_.transports.last_transport();
  auto sent = links_.sender.send(message);
  const std::optional<TransportType> current = links_.transports.last_transport();
  if (sent) {
    auto r = hand_unreachable_to_neighbors(message, current);
    // Dropped before the result is checked, so that an early return on a bookkeeping error does
    // not leave the pending content behind.
    drop_pending_message(message.id);
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    // Must run before the drop below: the deferral is what reads the pending content while the
    // message moves into the queue.
    if (!transient) defer_after_send_error(message, current ? current : previous);
    drop_pending_message(message.id);
    KLOG_WARN(kSendTarget, "Internal message send failed, message deferred",
              {"message_id", core::display_message_id(message.id)}, {"recipient", recipient},
              {"error", sent.error().display()});
  }
  if (auto r = emit_transport_switch(previous, current); !r) return std::unexpected(std::move(r.error()));
  return message.id;
}

// Tries a direct mesh link to the recipient first, then the scored choice. The id is claimed once
// for both tries; a second claim before the fallback would refuse the message as its own
// duplicate.
std::expected<MessageId, ProtocolError> SendRoad::send_via_direct_link(const core::Message& message,
                                                                       std::string_view host_content) {
  if (auto claimed = claim_outbound_id(message.id); !claimed) return std::unexpected(claimed.error());
  const std::optional<TransportType> previous = links_.transports.last_transport();

  if (const std::optional<TransportType> link = links_.sender.direct_link_transport(message.recipient.as_str())) {
    auto sent = links_.sender.send_via(message, *link);
    if (sent) return settle_accepted(message, host_content, previous, *link);
    // The router learns of the refusal before the scored choice runs, so the failure is already on
    // its books when the fallback picks a transport.
    links_.transports.router().record_failure(*link);
    KLOG_DEBUG(kSendTarget, "Direct mesh link refused the frame; falling back to transport selection",
               {"message_id", core::display_message_id(message.id)}, {"transport", placing_kind_text(*link)},
               {"error", sent.error().display()});
  }

  auto sent = links_.sender.send(message);
  const std::optional<TransportType> current = links_.transports.last_transport();
  if (!sent) {
    const std::optional<std::int64_t> next = defer_after_send_error(message, current ? current : previous);
    KLOG_WARN(kSendTarget, "Send failed, message deferred", {"message_id", core::display_message_id(message.id)},
              {"error", sent.error().display()});
    // A deferral is not an error to the caller: it gets the id, and the host learns of the delay
    // from this event, with retry count 0 and the next try's time if one was set.
    emit(protocol::event::message_deferred(message.id, message.recipient.as_str(), sent.error().code(), 0, next));
    return message.id;
  }
  return settle_accepted(message, host_content, previous, current);
}

// Sends over the named transport with no fallback in the same call. The force holds for this first
// try: once deferred, the message is retried by process_due_retries through the scored choice.
std::expected<MessageId, ProtocolError> SendRoad::send_via_forced_transport(const core::Message& message,
                                                                            std::string_view host_content,
                                                                            TransportType kind) {
  if (auto claimed = claim_outbound_id(message.id); !claimed) return std::unexpected(claimed.error());
  const std::optional<TransportType> previous = links_.transports.last_transport();
  auto sent = links_.sender.send_via(message, kind);
  if (sent) return settle_accepted(message, host_content, previous, kind);

  const std::optional<std::int64_t> next = defer_after_send_error(message, kind);
  links_.transports.router().record_failure(kind);
  KLOG_WARN(kSendTarget, "Send via forced transport failed, message deferred",
            {"message_id", core::display_message_id(message.id)}, {"transport", placing_kind_text(kind)},
            {"error", sent.error().display()});
  emit(protocol::event::message_deferred(message.id, message.recipient.as_str(), sent.error().code(), 0, next));
  return message.id;
}

// Seals content for a peer and sends it as a medium-priority message. It raises no switch or sent
// event itself, unlike the host's sends, and a refused send returns the id as a deferred message.
std::expected<MessageId, ProtocolError> SendRoad::send_sealed(const std::string& peer, std::string_view content) {
  auto running = surroundings_.running();
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return std::unexpected(ProtocolError::not_started());
  if (!surroundings_.mls_ready()) return std::unexpected(ProtocolError::mls_not_initialized());
  protocol::Sealer* sessions = sealer();
  // A missing sealer is reported as a session that is not ready, in the state of having no key
  // package, so callers meet one kind of error for it.
  if (!sessions) return std::unexpected(ProtocolError::session_not_ready(protocol::EstablishmentState::NoKeyPackage));
  auto sealed = sessions->seal_for_recipient(peer, content, true);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto built =
      links_.messages.new_message(peer, std::move(*sealed), core::MessagePriority::Medium, std::nullopt, std::nullopt);
  if (!built) return std::unexpected(ProtocolError(std::move(built.error())));
  // Done while the message is still open to change; from the next line on it is handled as const.
  protocol::ask_for_session_acknowledgement(*built);
  const core::Message& message = *built;
  const std::string id_text = core::display_message_id(message.id);
  if (auto claimed = claim_outbound_id(message.id); !claimed) return std::unexpected(claimed.error());
  // The plaintext stays beside the message: its outbox entry keeps it for a
  // fresh seal on retry, and a hand-off reads its custody class from it.
  core::PendingMessage origin;
  origin.message_id = message.id;
  origin.content = std::string(content);
  origin.priority = message.priority;
  // Has to be in place before the send and stay through the hand-off or the deferral, which both
  // look it up by id. Each path below drops it afterwards.
  put_pending_message(message.id, std::move(origin));
  const std::optional<TransportType> previous = links_.transports.last_transport();
  auto sent = links_.sender.send(message);
  const std::optional<TransportType> current = links_.transports.last_transport();
  if (sent) {
    auto r = hand_unreachable_to_neighbors(message, current);
    drop_pending_message(message.id);
    if (!r) return std::unexpected(std::move(r.error()));
    return message.id;
  }
  defer_after_send_error(message, current ? current : previous);
  drop_pending_message(message.id);
  KLOG_DEBUG(kSendTarget, "Sealed module content deferred to the outbox", {"message_id", id_text},
             {"recipient", peer}, {"error", sent.error().display()});
  return message.id;
}

// Sends one file chunk over its transfer's transport and tells the router how it went. A refused
// chunk is deferred and still returns success, so an error means a duplicate id or failed
// bookkeeping, not a transport's refusal.
std::expected<void, ProtocolError> SendRoad::send_chunk_message(const core::Message& message, TransportType kind) {
  if (auto claimed = claim_outbound_id(message.id); !claimed) return std::unexpected(claimed.error());
  auto sent = links_.sender.send_via(message, kind);
  if (sent) {
    links_.transports.router().record_success(kind);
    return hand_unreachable_to_neighbors(message, kind);
  }
  links_.transports.router().record_failure(kind);
  defer_after_send_error(message, kind);
  return {};
}

// Sends over the internet once, with no outbox entry, acknowledgement or retry. The refusal goes
// back to the caller, and since the id stays claimed, the same message cannot be passed here
// again.
std::expected<MessageId, ProtocolError> SendRoad::send_to_relay(const core::Message& message) {
  if (auto claimed = claim_outbound_id(message.id); !claimed) return std::unexpected(claimed.error());
  if (auto sent = links_.sender.send_via(message, TransportType::Internet); !sent)
    return std::unexpected(std::move(sent.error()));
  return message.id;
}

// Returns true when a transport accepted the message and false when its id was already seen and
// nothing was sent. An error from the transport comes after the message has been deferred, so the
// caller must not queue it again.
std::expected<bool, ProtocolError> SendRoad::send_direct_once(const core::Message& message) {
  const std::string id = core::display_message_id(message.id);
  if (links_.seen.contains(id)) return false;
  links_.seen.check_and_record_outbound(id);
  // The carrier of this send, or of the one before when the registry names none.
  const std::optional<TransportType> before = links_.transports.last_transport();
  auto sent = links_.sender.send(message);
  std::optional<TransportType> kind = links_.transports.last_transport();
  if (!kind) kind = before;
  if (!sent) {
    (void)defer_after_send_error(message, kind);
    return std::unexpected(std::move(sent.error()));
  }
  if (auto handed = hand_unreachable_to_neighbors(message, kind); !handed) return std::unexpected(handed.error());
  return true;
}

// Offers a frame to the transports and, unless the peer is directly reachable, to the neighbours
// too. It claims no id and records no outbox entry or retry, which leaves both to the caller.
std::expected<void, ProtocolError> SendRoad::hand_to_transports(const core::Message& message, std::uint32_t resend) {
  // A repeated id updates its recipient but keeps its place in the order, so each id stands there
  // once and eviction removes the right map entry.
  if (handed_frames_.insert_or_assign(message.id, message.recipient.as_str()).second) {
    handed_frames_order_.push_back(message.id);
    if (handed_frames_order_.size() > kHandedFramesKept) {
      handed_frames_.erase(handed_frames_order_.front());
      handed_frames_order_.erase(handed_frames_order_.begin());
    }
  }
  auto sent = links_.sender.send(message);
  if (sent && peer_directly_reachable(message.recipient.as_str())) return sent;
  const std::uint32_t handed = hand_to_neighbors(message, resend);
  // Fails with the transport's error when nobody took the frame. If the transport refused it but
  // two neighbours took it, the result is success.
  if (!sent && handed == 0) return sent;
  if (!sent)
    KLOG_DEBUG(kSendTarget, "No transport reaches the recipient; handed to neighbors",
               {"message_id", core::display_message_id(message.id)}, {"recipient", message.recipient.as_str()},
               {"handed_to_mesh", std::to_string(handed)});
  return {};
}

// Returns how many neighbours took the message, or 0 when there is no mesh carrier. Callers read 0
// as not handed over.
std::uint32_t SendRoad::hand_to_neighbors(const core::Message& message, std::uint32_t resend) {
  protocol::MeshCarrier* carrier = modules_ ? modules_->mesh_carrier() : nullptr;
  if (!carrier) return 0;
  // A first hand-off passes the message unchanged; a later one is marked with its resend number.
  const std::uint64_t n = resend == 0 ? carrier->hand_to_neighbors(message)
                                      : carrier->hand_to_neighbors(protocol::with_mesh_resend(message, resend));
  // Clamped rather than cut: 4,294,967,296 would wrap to 0 and read as if no neighbour had taken
  // it.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Queues a refused message with retry count 0 and returns the time of its next try, if one was
// set. The transport passed in serves the log line alone.
std::optional<std::int64_t> SendRoad::defer_after_send_error(const core::Message& message,
                                                             std::optional<TransportType> kind) {
  enforce_outbox_capacity(message);
  // The hand-off comes before the scheduling because its count decides how long the first retry
  // waits.
  const std::uint32_t handed = hand_to_neighbors(message);
  const std::optional<std::int64_t> next = schedule_after_handoff(message, 0, handed);
  KLOG_WARN(kSendTarget, "Deferred message due to send error", {"message_id", core::display_message_id(message.id)},
            {"transport", placing_kind_text(kind)}, {"handed_to_mesh", std::to_string(handed)});
  return next;
}

std::optional<std::int64_t> SendRoad::schedule_after_handoff(const core::Message& message, std::uint32_t retry_count,
                                                             std::uint32_t handed) {
  std::uint64_t delay = reliability::RetryQueue::backoff_delay_ms(links_.config.retry, retry_count);
  // Neighbours that took the message need time to bring back an acknowledgement. With a backoff of
  // 2,000 ms and a timeout of 10,000 ms, the retry waits 10,000 ms after a hand-off and 2,000 ms
  // without one.
  if (handed > 0) delay = std::max(delay, links_.config.ack.default_timeout_ms);
  return retries_->schedule(message, retry_count, delay);
}

// The bookkeeping of a frame a transport accepted, for reachable peers as well; just the extra
// copy to the neighbours depends on reachability. Finding no neighbour is not an error.
std::expected<void, ProtocolError> SendRoad::hand_unreachable_to_neighbors(const core::Message& message,
                                                                           std::optional<TransportType> kind) {
  // The entry goes in ahead of the acknowledgement because an overdue acknowledgement is resent
  // from it: process_ack_timeouts fails a message that has no entry. The 1 counts this first try.
  record_outbox_entry(message, kind, 1);
  if (auto r = register_pending_ack(message); !r) return std::unexpected(r.error());
  const std::string recipient = message.recipient.as_str();
  if (!peer_directly_reachable(recipient)) {
    const std::uint32_t handed = hand_to_neighbors(message);
    if (handed > 0)
      KLOG_DEBUG(kSendTarget, "Transport accepted a recipient it cannot reach; also handed to neighbors",
                 {"message_id", core::display_message_id(message.id)}, {"recipient", recipient},
                 {"handed_to_mesh", std::to_string(handed)});
  }
  return {};
}

// Leans towards reachable: the answer is no only when each available carrier has a fresh record of
// the peer's absence and no direct link exists. With no carrier available, the direct link alone
// decides.
bool SendRoad::peer_directly_reachable(const std::string& peer) const {
  const std::uint64_t now_ns = env_.monotonic_ns();
  for (TransportType kind : links_.sender.available_carrier_kinds()) {
    const std::optional<peers::ReachabilityRecord> r = links_.peers.reachability().fresh_record(peer, kind, now_ns);
    // No fresh record means unknown, not absent. A peer marked absent on one carrier and
    // unrecorded on another counts as reachable, and no extra mesh copy is made.
    if (!r || r->present) return true;
  }
  return links_.sender.direct_link_transport(peer).has_value();
}

}  // namespace kestrane::delivery
