/*
 * Turns an outgoing request into sealed text, plain text or a queued message, and re-seals content
 * still waiting in the outbox. A request passes the configuration checks, then the choice of what
 * to seal, then the sealer; if the session is not ready it can be converted to a pending message
 * instead. The same conversion keeps the unsealed origin of a sealed message that wants an
 * acknowledgement, and the resend step feeds that origin through the preparation again.
 */
#include "protocol/prepared_content.h"

#include "base/log.h"
#include "protocol/plaintext_policy.h"
#include "protocol/protocol_core.h"
#include "protocol/rich_payload.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kSendLogTarget = "kestrane::protocol::send";

// An extras value that is present but holds none of the three parts counts as no extras.
bool has_extras(const std::optional<core::RichSendExtras>& e) {
  return e && (e->reply_context || e->media_metadata || e->forward_info);
}

// The rich extras and a non-text content type travel sealed, inside a rich
// payload, to a recipient that takes one; otherwise they are dropped.
std::expected<std::string, ProtocolError> text_to_seal(bool rich_on, Sealer& sessions,
                                                       const PreparedRequest& request) {
  const bool rich_peer = rich_on && sessions.takes_rich_payloads(request.recipient);
  if (has_extras(request.rich_extras)) {
    if (rich_peer) return build_rich_payload(request.plaintext, *request.rich_extras, request.content_type);
    KLOG_DEBUG(kSendLogTarget, "Recipient lacks sealed rich payload capability, dropping rich extras",
               {"recipient", request.recipient});
    return request.plaintext;
  }
  // Reached only without extras. A forward or a request with its own media metadata is not wrapped
  // and keeps its bare text.
  if (request.content_type != core::ContentType::Text && !request.forwarded_from && !request.media_metadata &&
      rich_peer)
    return build_rich_payload(request.plaintext, core::RichSendExtras{}, request.content_type);
  return request.plaintext;
}

}  // namespace

std::expected<PreparedContent, ProtocolError> ProtocolCore::send_prepared_message(const PreparedRequest& request) {
  const EncryptionConfig& enc = config_.encryption;
  const bool mls_usable = enc.enabled && has_mls();
  if (!mls_usable) {
    // With enabled set but no MLS, this flag decides: set, the send fails; clear, the text goes
    // out unsealed after the warning.
    if (enc.require_encryption)
      return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::EncryptionFailed, kEncryptionRequiredText));
    if (has_extras(request.rich_extras))
      KLOG_DEBUG(kSendLogTarget, "Plaintext send path, dropping rich extras (sealed-only)",
                 {"recipient", request.recipient});
    warn_plaintext_send_once(request.recipient);
    return PreparedContent{PreparedContent::Content{request.plaintext}};
  }
  // Nothing seals without the sessions module: no session can become ready.
  if (!sealer()) return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
  Sealer& sessions = *sealer();
  auto to_seal = text_to_seal(enc.rich_messages_enabled, sessions, request);
  if (!to_seal) return std::unexpected(std::move(to_seal.error()));
  auto sealed = sessions.seal_for_recipient(request.recipient, *to_seal, enc.require_encryption);
  if (sealed) return PreparedContent{PreparedContent::Content{std::move(*sealed)}};
  // Only SessionNotReady can lead to queueing, and only when the configuration allows it; other
  // sealing failures go back to the caller unchanged.
  if (sealed.error().kind() != ProtocolError::Kind::SessionNotReady || !enc.queue_when_session_not_ready)
    return std::unexpected(std::move(sealed.error()));
  // Queues the request as it was before text_to_seal, with type and extras in fields of their own,
  // so the recipient's present capability is not baked into the text.
  core::PendingMessage pending = origin_of(request);
  auto queued = sessions.queue_pending_session_message(request.recipient, std::move(pending), request.reason,
                                                       enc.require_encryption);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return PreparedContent{PreparedContent::Queued{*queued}};
}

core::PendingMessage origin_of(const PreparedRequest& request) {
  core::PendingMessage pending;
  pending.content = request.plaintext;
  pending.priority = request.priority;
  // Without a reuse_id the pending message keeps the id it was constructed with.
  if (request.reuse_id) pending.message_id = *request.reuse_id;
  pending.reply_to_msg = request.reply_to;
  pending.forwarded_from = request.forwarded_from;
  pending.content_type = request.content_type;
  pending.media_metadata = request.media_metadata;
  pending.rich = request.rich_extras;
  if (request.app_id) pending.app_id = request.app_id->as_str();
  return pending;
}

std::expected<MessageId, ProtocolError> ProtocolCore::send_keeping_origin(
    const core::Message& message, const PreparedRequest& request,
    const std::function<std::expected<MessageId, ProtocolError>()>& send) {
  // A later re-seal needs the unsealed text, which the content of a sealed message no longer
  // gives, so only these messages keep an origin.
  const bool keep = message.requires_ack && message.content.starts_with(kMlsEncMarker);
  if (keep) {
    // Stored under the message's own id and before send runs, so that the entry recorded there can
    // take it over.
    core::PendingMessage origin = origin_of(request);
    origin.message_id = message.id;
    send_road_.put_pending_message(message.id, std::move(origin));
  }
  // The result is held rather than returned at once, so the drop below follows a send that
  // returned an error too.
  auto sent = send();
  // The entry the send recorded has taken it over; what is left is stale.
  if (keep) send_road_.drop_pending_message(message.id);
  return sent;
}

// Replaces the content in place. Each early return leaves the message as it was, so the caller
// still holds its old sealed text.
void ProtocolCore::resend_resealed_messages(core::Message& message) {
  if (!message.content.starts_with(kMlsEncMarker)) return;
  const std::string recipient = message.recipient.as_str();
  if (!sealer() || !sealer()->session_confirmed(recipient)) return;
  if (!send_road_.outbox().contains(message.id)) return;
  const delivery::OutboxEntry* entry = send_road_.outbox().find(message.id);
  if (!entry || !entry->origin) return;
  const core::PendingMessage& o = *entry->origin;
  // Passing message.id as the id to reuse means that a request queued here, because the session
  // was lost meanwhile, still carries the same id.
  PreparedRequest request{recipient,        o.content,        o.priority, o.reply_to_msg,
                          o.forwarded_from, o.content_type,   o.media_metadata, o.rich,
                          message.app_id,   message.id,       "resend_reseal"};
  auto prepared = send_prepared_message(request);
  if (!prepared) return;
  const auto* content = std::get_if<PreparedContent::Content>(&prepared->value);
  // A Queued result has no content to offer and leaves the message unchanged.
  if (content && content->text != message.content) message.content = content->text;
}

}  // namespace kestrane::protocol
