/*
 * Turns a carrier's report about a frame, sent or failed, into changes of delivery state and
 * events for the app. A failure's reason is first normalized to a code: the two relay-push codes
 * branch off to their own handler, while the rest is offered in turn to the connection requests,
 * the tracked Welcomes, the outbox, session control and the handed-on frames. Recipients found
 * unreachable are noted in the peer directory and their session retries backed off, and ordinary
 * messages are parked rather than dropped. The last part is separate: it recognizes locally made
 * group-relay frames by the marker their content starts with.
 */
#include "delivery/send_verdicts.h"

#include "base/log.h"
#include "delivery/outbox_persistence.h"
#include "delivery/send_road.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol_api/sealer.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "protocol_api/event/send_event_builders.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::delivery {
namespace {

// These are compared with the output of normalize_failure_code, not with the raw reason. This one
// also goes out as the reason in the undeliverable events.
constexpr std::string_view kRecipientUnreachable = "recipient_unreachable";
constexpr std::string_view kRelayPushed = "relay_pushed";
constexpr std::string_view kRelayPushedStored = "relay_pushed_stored";

// The verdict's carrier could not reach the peer: the hand-off to neighbours and
// the acknowledgement route read this before they next try it.
void mark_unreachable(peers::PeerDirectory& directory, std::uint64_t now_ns, const std::string& peer,
                      std::optional<TransportType> transport) {
  // Reachability is kept per peer and transport, so a verdict that names no transport records
  // nothing here.
  if (transport) directory.note_reachability(peer, *transport, false, false, now_ns);
}

}  // namespace

std::expected<void, ProtocolError> SendRoad::relay_push_verdict(const std::string& id_text, bool stored,
                                                                    std::optional<TransportType> transport) {
  auto id = core::parse_message_id(id_text);
  // An id that does not parse matches no entry; the verdict is dropped and reported as success.
  if (!id) return {};
  // Connection requests, tracked Welcomes and superseded probes have no
  // ordinary entry; their session-control verdicts are the session layer's.
  if (!has_outbox_entry(*id)) {
    // The result is ignored because there is no entry to park either way.
    if (protocol::Sealer* sessions = sealer()) (void)sessions->settle_session_control_verdict(*id, transport);
    return {};
  }
  OutboxEntry* entry = outbox_.find(*id);
  // Recipient and attempt count are copied out first, so the later calls, parking above all, do
  // not read through the entry pointer.
  const std::string recipient = entry->message.recipient.as_str();
  const std::uint32_t attempts = entry->attempt_count;
  // The flag is persisted on the first push alone; a repeated verdict skips the write but still
  // parks again. handle_send_failed reads the flag to keep a later unreachable verdict quiet.
  if (!entry->relay_pushed) {
    entry->relay_pushed = true;
    persist_outbox_entry(persist_context(), *entry);
  }
  mark_unreachable(links_.peers, env_.monotonic_ns(), recipient, transport);
  if (protocol::Sealer* sessions = sealer()) sessions->back_off_session_retry(recipient);
  KLOG_DEBUG(kSendTarget, "Relay pushed a DM to an offline recipient; parking it", {"message_id", id_text},
             {"stored", stored ? "true" : "false"});
  // No undeliverable event is emitted on this path: a relay push is not a failure to show the app.
  park_unreachable_dm(*id, recipient, attempts, stored);
  return {};
}

// Emits one undeliverable event for each message waiting on a session with the peer, from two
// sources: the pending-session queue and the messages held for the session. Nothing is removed
// from either, so the messages go on waiting.
void SendRoad::report_waiting_for_session_unreachable(const std::string& peer) {
  const auto& lists = pending_sessions_.lists();
  if (auto queued = lists.find(peer); queued != lists.end())
    for (const core::PendingMessage& m : queued->second)
      emit(protocol::event::message_undeliverable(core::display_message_id(m.message_id), peer, kRecipientUnreachable,
                                                  std::nullopt));
  for (const MessageId& id : held_for_session(peer))
    emit(protocol::event::message_undeliverable(core::display_message_id(id), peer, kRecipientUnreachable,
                                                std::nullopt));
}

bool is_delivery_failure_reason(const std::optional<std::string>& reason) {
  // A failure without a reason counts as a real one. With a reason, "relay_pushed" gives false,
  // while "relay_stored" gives true.
  if (!reason) return true;
  const std::string_view code = protocol::normalize_failure_code(*reason);
  return code != kRelayPushed && code != kRelayPushedStored;
}

std::expected<void, ProtocolError> SendRoad::handle_confirm_sent(const std::string& message_id) {
  // Only a tracked one-to-one Welcome reacts to a confirmation: ordinary
  // messages wait for their acknowledgement.
  protocol::Sealer* sessions = sealer();
  if (!sessions) return {};
  // No peer comes back for a message that is not a tracked Welcome, and the confirmation then
  // changes nothing.
  std::optional<std::string> peer = sessions->welcome_peer_for_message(message_id);
  if (!peer) return {};
  return sessions->confirm_welcome_sent(*peer);
}

std::expected<void, ProtocolError> SendRoad::handle_send_failed_without_transport(
    const std::string& message_id, const std::optional<std::string>& reason) {
  // With no transport the reachability note is skipped; parking, back-off and events go on as
  // usual.
  return handle_send_failed(message_id, reason, std::nullopt);
}

std::expected<void, ProtocolError> SendRoad::handle_send_failed(const std::string& message_id,
                                                                    const std::optional<std::string>& reason,
                                                                    std::optional<TransportType> transport) {
  if (reason)
    KLOG_DEBUG(kSendTarget, "Platform reported a send failure", {"message_id", message_id},
               {"transport_error", *reason});
  // Stays empty when no reason was given, and so never equals the unreachable code below.
  std::optional<std::string_view> code;
  bool stored = false;
  if (reason) {
    code = protocol::normalize_failure_code(*reason);
    // Both push codes leave before the connection-request and Welcome checks, so those owners do
    // not see them as failures.
    if (*code == kRelayPushed) return relay_push_verdict(message_id, false, transport);
    if (*code == kRelayPushedStored) return relay_push_verdict(message_id, true, transport);
    // "relay_stored" is handled as unreachable with stored set: code becomes
    // "recipient_unreachable", unreachable is true, and an ordinary message is parked with stored
    // = true.
    if (*code == "relay_stored") code = kRecipientUnreachable, stored = true;
  }
  const bool unreachable = code == kRecipientUnreachable;

  // A failed parse does not return yet, since the Welcome look-up below works on the text id.
  auto id = core::parse_message_id(message_id);
  // A connection request's unreachable recipient ends it; another failure
  // forgets only a stale one.
  if (protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr;
      id && requests) {
    // request_undeliverable returning true ends the verdict here; on false it falls through to the
    // checks below.
    if (!unreachable)
      requests->request_send_failed(*id);
    else if (requests->request_undeliverable(*id, message_id, kRecipientUnreachable))
      return {};
  }

  protocol::Sealer* sessions = sealer();
  if (std::optional<std::string> peer = sessions ? sessions->welcome_peer_for_message(message_id) : std::nullopt) {
    if (unreachable) {
      mark_unreachable(links_.peers, env_.monotonic_ns(), *peer, transport);
      // The result is held back until the events are out, so the app hears of the Welcome and of
      // the messages waiting behind it even if recording failed.
      auto recorded = sessions->record_welcome_unreachable(*peer, message_id, stored);
      emit(protocol::event::message_undeliverable(message_id, *peer, kRecipientUnreachable, std::nullopt));
      report_waiting_for_session_unreachable(*peer);
      return recorded;
    }
    std::optional<std::string> failure;
    if (code) failure = std::string(*code);
    return sessions->record_welcome_send_failure(*peer, std::move(failure));
  }

  // Past this point only unreachable verdicts act. Another failure of an ordinary message leaves
  // its outbox entry as it is, with no event.
  if (!unreachable) return {};
  if (!id) return {};

  OutboxEntry* entry = outbox_.find(*id);
  if (entry == nullptr) {
    // Session control gets the first say on an id without an entry; if it does not settle it, the
    // handed-on frames are searched.
    if (sessions && sessions->settle_session_control_verdict(*id, transport)) return {};
    if (auto handed = handed_frames_.find(*id); handed != handed_frames_.end()) {
      // A frame of a session's set-up (a key package): the session's
      // messages wait behind it.
      const std::string recipient = handed->second;
      mark_unreachable(links_.peers, env_.monotonic_ns(), recipient, transport);
      if (sessions) sessions->back_off_session_retry(recipient);
      KLOG_DEBUG(kSendTarget, "Recipient unreachable for a frame handed on without an outbox entry",
                 {"message_id", message_id});
      emit(protocol::event::message_undeliverable(message_id, recipient, kRecipientUnreachable, std::nullopt));
      report_waiting_for_session_unreachable(recipient);
      return {};
    }
    KLOG_DEBUG(kSendTarget, "Unreachable verdict for message without outbox entry, dropping",
               {"message_id", message_id});
    return {};
  }
  // find can return an entry that contains does not count. Such an entry is treated as a chunk: it
  // is handed to neighbors instead of parked.
  const bool ordinary = outbox_.contains(*id);
  const std::string recipient = entry->message.recipient.as_str();
  const std::uint32_t attempts = entry->attempt_count;
  const bool relay_pushed = ordinary && entry->relay_pushed;
  std::optional<core::Message> chunk;
  // The whole message is copied now, because the hand-off comes after calls that may touch the
  // outbox.
  if (!ordinary) chunk = entry->message;
  mark_unreachable(links_.peers, env_.monotonic_ns(), recipient, transport);
  if (sessions) sessions->back_off_session_retry(recipient);
  std::optional<std::string> file_id;
  if (const protocol::ChunkMessageOwner* owner = modules_ ? modules_->chunk_message_owner() : nullptr)
    file_id = owner->chunk_file_id(*id);

  // Example: "relay_pushed" sets the flag and parks the message; a later "relay_stored" for it
  // parks it again with stored = true and emits no event.
  if (relay_pushed) {
    KLOG_DEBUG(kSendTarget, "Recipient unreachable for a relay-pushed DM: re-parking without notifying the app",
               {"message_id", message_id});
  } else {
    KLOG_WARN(kSendTarget, "Recipient unreachable for in-flight message (non-terminal)", {"message_id", message_id},
              {"file_id", file_id.value_or(std::string())}, {"parked", ordinary ? "true" : "false"});
    emit(protocol::event::message_undeliverable(message_id, recipient, kRecipientUnreachable, file_id));
  }
  if (ordinary) {
    park_unreachable_dm(*id, recipient, attempts, stored);
  } else {
    // Zero neighbors is not an error: the verdict still succeeds, and the app has already had its
    // event.
    const std::uint32_t handed = hand_to_neighbors(*chunk);
    if (handed > 0)
      KLOG_DEBUG(kSendTarget, "Relay cannot reach this chunk's recipient; handed it to neighbors",
                 {"message_id", message_id}, {"recipient", recipient}, {"handed_to_mesh", std::to_string(handed)});
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> classify_group_relay_frame(std::string_view local_user_id,
                                                                             const core::Message& message) {
  // Passes on just the fields that decide, so both overloads share one set of rules.
  return classify_group_relay_frame(local_user_id, message.sender.as_str(), message.recipient.as_str(),
                                    message.hop_count, message.content);
}

std::optional<std::pair<std::string, std::string>> classify_group_relay_frame(std::string_view local_user_id,
                                                                             std::string_view sender,
                                                                             std::string_view recipient,
                                                                             std::uint8_t hop_count,
                                                                             std::string_view content) {
  // The markers the transports keep a frame's fields for (transport::group_relay_fields).
  constexpr std::string_view kLeave = protocol::kGroupLeaveMarker;
  constexpr std::string_view kRegister = protocol::kGroupRelayRegMarker;
  constexpr std::string_view kBroadcast = protocol::kGroupRelayBcastMarker;
  const std::string_view local = local_user_id;
  // A frame that has already made a hop, or that someone else sent, is not a local request,
  // whatever its content starts with.
  if (hop_count != 0 || sender != local) return std::nullopt;
  // Tested before the recipient, so a leave matches whomever it is addressed to. The other two
  // kinds must be addressed to the local user.
  if (content.starts_with(kLeave)) return std::pair{std::string(kGroupMlsLeaveKind), std::string(content.substr(kLeave.size()))};
  if (recipient != local) return std::nullopt;
  // The payload is what follows the marker, copied into its own string; content that is the marker
  // alone gives an empty payload, not nullopt.
  if (content.starts_with(kRegister))
    return std::pair{std::string(kGroupRelayRegisterKind), std::string(content.substr(kRegister.size()))};
  if (content.starts_with(kBroadcast))
    return std::pair{std::string(kGroupRelayBroadcastKind), std::string(content.substr(kBroadcast.size()))};
  return std::nullopt;
}

}  // namespace kestrane::delivery
