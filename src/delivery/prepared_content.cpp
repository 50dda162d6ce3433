/*
 * Turns a request into the text a message will carry, or leaves it queued until the recipient's
 * session is confirmed. `prepare` first settles whether MLS is usable, which decides between
 * refusal, plaintext and sealing; a sealing that fails for want of a session may end in the queue.
 * `origin_of` supplies the unsealed form both to that queue and to `send_keeping_origin`, which
 * parks it under the message id while the send runs so that the outbox entry can take it over.
 */
#include "delivery/prepared_content.h"

// What an application message carries, and the plaintext a sealed one keeps
// for its resends (sealed again by reseal.cpp).

#include <fmt/format.h>

#include "base/log.h"
#include "delivery/rich_payload.h"
#include "delivery/send_road.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/message/reserved_markers.h"
#include "protocol_api/message/session_acknowledgements.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/sealer.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kSendLogTarget = "kestrane::protocol::send";
constexpr const char* kPreparedSecurityTarget = "kestrane::protocol::security";

// An engaged optional whose three fields are all empty counts as no extras, so such a request is
// neither wrapped for their sake nor logged as losing them.
bool has_extras(const std::optional<core::RichSendExtras>& e) {
  return e && (e->reply_context || e->media_metadata || e->forward_info);
}

// The rich extras and a non-text content type travel sealed, inside a rich
// payload, to a recipient that takes one; otherwise they are dropped.
std::expected<std::string, ProtocolError> text_to_seal(bool rich_on, protocol::Sealer& sessions,
                                                       const PreparedRequest& request) {
  const bool rich_peer = rich_on && sessions.takes_rich_payloads(request.recipient);
  if (has_extras(request.rich_extras)) {
    if (rich_peer) return build_rich_payload(request.plaintext, *request.rich_extras, request.content_type);
    KLOG_DEBUG(kSendLogTarget, "Recipient lacks sealed rich payload capability, dropping rich extras",
               {"recipient", request.recipient});
    // The loss of the extras is not an error: the bare text is still sealed and sent.
    return request.plaintext;
  }
  // Without extras, a non-text type still needs the wrapper to reach the peer, so it travels with
  // empty extras. A request that has `forwarded_from` or its own `media_metadata` is left as bare
  // text here.
  if (request.content_type != core::ContentType::Text && !request.forwarded_from && !request.media_metadata &&
      rich_peer)
    return build_rich_payload(request.plaintext, core::RichSendExtras{}, request.content_type);
  return request.plaintext;
}

}  // namespace

std::expected<PreparedContent, ProtocolError> SendRoad::prepare(const PreparedRequest& request) {
  const protocol::EncryptionConfig& enc = links_.config.encryption;
  const bool mls_usable = enc.enabled && surroundings_.mls_ready();
  if (!mls_usable) {
    // Checked before the warning and the plaintext return, so a refused request neither warns nor
    // yields content.
    if (enc.require_encryption)
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::EncryptionFailed, kEncryptionRequiredText));
    if (has_extras(request.rich_extras))
      KLOG_DEBUG(kSendLogTarget, "Plaintext send path, dropping rich extras (sealed-only)",
                 {"recipient", request.recipient});
    warn_plaintext_send_once(request.recipient);
    return PreparedContent{PreparedContent::Content{request.plaintext}};
  }
  // Nothing seals without the sessions module: no session can become ready.
  if (!sealer()) return std::unexpected(ProtocolError::session_not_ready(protocol::EstablishmentState::NoKeyPackage));
  protocol::Sealer& sessions = *sealer();
  // A rich payload that cannot be built fails the request; it does not fall back to the bare text.
  auto to_seal = text_to_seal(enc.rich_messages_enabled, sessions, request);
  if (!to_seal) return std::unexpected(std::move(to_seal.error()));
  auto sealed = sessions.seal_for_recipient(request.recipient, *to_seal, enc.require_encryption);
  if (sealed) return PreparedContent{PreparedContent::Content{std::move(*sealed)}};
  // Only a missing session, with queueing switched on, goes on to the queue. With queueing off,
  // the same SessionNotReady error goes back to the caller.
  if (sealed.error().kind() != ProtocolError::Kind::SessionNotReady || !enc.queue_when_session_not_ready)
    return std::unexpected(std::move(sealed.error()));
  // Built from the request, not from `to_seal`: the wrapping is decided anew at each sealing, and
  // text already wrapped would be wrapped a second time.
  core::PendingMessage pending = origin_of(request);
  auto queued = sessions.queue_pending_session_message(request.recipient, std::move(pending), request.reason,
                                                       enc.require_encryption);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // The id comes from the queue, which fills one in when the request reuses none.
  return PreparedContent{PreparedContent::Queued{*queued}};
}

core::PendingMessage origin_of(const PreparedRequest& request) {
  core::PendingMessage pending;
  pending.content = request.plaintext;
  pending.priority = request.priority;
  // Without an id to reuse the field keeps its default, which the queue replaces; a given id keeps
  // the message's identity.
  if (request.reuse_id) pending.message_id = *request.reuse_id;
  pending.reply_to_msg = request.reply_to;
  pending.forwarded_from = request.forwarded_from;
  pending.content_type = request.content_type;
  pending.media_metadata = request.media_metadata;
  pending.rich = request.rich_extras;
  if (request.app_id) pending.app_id = request.app_id->as_str();
  return pending;
}

std::expected<MessageId, ProtocolError> SendRoad::send_keeping_origin(
    const core::Message& message, const PreparedRequest& request,
    const std::function<std::expected<MessageId, ProtocolError>()>& send) {
  // A message that awaits no acknowledgement gets no resend, and a plain one needs no sealing
  // again, so neither keeps an origin.
  const bool keep = message.requires_ack && message.content.starts_with(protocol::kMlsEncMarker);
  if (keep) {
    core::PendingMessage origin = origin_of(request);
    // The request may carry no id, so the origin takes the one the message was built with.
    origin.message_id = message.id;
    put_pending_message(message.id, std::move(origin));
  }
  // The result is held, not returned at once, so that the parked plaintext is dropped after a
  // failed send too.
  auto sent = send();
  // The entry the send recorded has taken it over; what is left is stale.
  if (keep) drop_pending_message(message.id);
  return sent;
}

}  // namespace kestrane::delivery

namespace kestrane::delivery {

std::expected<core::Message, ProtocolError> SendRoad::build_outgoing_message(const std::string& recipient,
                                                                             std::string content,
                                                                             core::MessagePriority priority,
                                                                             std::optional<MessageId> reply_to,
                                                                             std::optional<core::AppId> app_id) {
  auto message = links_.messages.new_message(recipient, std::move(content), priority, reply_to, std::move(app_id));
  if (!message) return std::unexpected(ProtocolError(std::move(message.error())));
  if (message->content.starts_with(protocol::kMlsEncMarker)) protocol::ask_for_session_acknowledgement(*message);
  return std::move(*message);
}

void SendRoad::warn_plaintext_send_once(const std::string& recipient) {
  // Guards the log line and the event alike, so a recipient already noted raises neither.
  if (!links_.peers.note_plaintext_warned(recipient)) return;
  KLOG_WARN(kPreparedSecurityTarget,
            "Outbound message sent as plaintext (encryption disabled or MLS uninitialized, require_encryption=false)",
            {"recipient", recipient});
  emit(protocol::event::SecurityWarning{
      recipient, protocol::SecurityWarningKind::PlaintextSend,
      "Outbound message sent as plaintext: encryption is disabled or MLS is not initialized, and require_encryption "
      "is false"});
}

std::expected<std::optional<core::AppId>, ProtocolError> parse_optional_app_id(
    const std::optional<std::string>& app_id) {
  // Absence is success with an empty inner optional, while a malformed id is an error in the outer
  // one. An empty string that is present is still parsed, not taken as absent.
  if (!app_id) return std::optional<core::AppId>{};
  auto id = core::AppId::parse(*app_id);
  if (!id) return std::unexpected(ProtocolError::invalid_argument(fmt::format("Invalid app_id: {}", id.error().display())));
  return std::optional<core::AppId>(std::move(*id));
}

}  // namespace kestrane::delivery
