// What the send road seals under a one-to-one session, and what waits for
// a session that is not confirmed yet.

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "mls/sealed_envelope.h"
#include "session/encrypted_payload.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

// Seals a message when the recipient's session is confirmed, and otherwise answers with an error
// that carries the session's status. queue_pending_session_message() is the counterpart for
// messages that must wait: it queues them, starts a probe round and reports a Welcome that has
// expired. Both can start a session through create_session_from_key_package() and treat its
// SessionNotReady error as an ordinary outcome.
constexpr const char* kSealedSendTarget = "kestrane::protocol::send";

}  // namespace

std::expected<std::string, protocol::ProtocolError> SessionManager::seal_for_recipient(std::string_view recipient,
                                                                                        std::string_view plaintext,
                                                                                        bool require_encryption) {
  auto confirmed = establishment_.clear_stale_session_state(recipient);
  if (!confirmed) return std::unexpected(confirmed.error());
  // Only a caller that does not insist on encryption triggers session creation here. The state is
  // read again afterwards, because a success from the creation call does not mean that the session
  // is confirmed.
  if (!*confirmed && !require_encryption) {
    if (auto created = create_session_from_key_package(recipient);
        !created && created.error().kind() != protocol::ProtocolError::Kind::SessionNotReady) {
      return std::unexpected(created.error());
    }
    confirmed = establishment_.clear_stale_session_state(recipient);
    if (!confirmed) return std::unexpected(confirmed.error());
  }
  if (!*confirmed) {
    if (!has_pending_key_package(recipient)) {
      auto has = around_.has_mls_session(recipient);
      if (has && !*has) around_.record_encryption_unavailable(recipient, false);
    }
    KLOG_DEBUG(kSealedSendTarget, "Session exists but not confirmed, queuing message", {"recipient", std::string(recipient)});
    // not_ready() returns an error on both of its paths, so reading error() without a check is
    // valid.
    auto refused = not_ready(recipient);
    return std::unexpected(refused.error());
  }
  // Two layers can fail: with_mls() reports that the callback could not run, and the result stored
  // in sealed reports the encryption itself. The inner one may be read only after the outer one
  // succeeded.
  std::optional<mls::MlsResult<mls::EncryptedMessage>> sealed;
  if (auto ran = around_.with_mls(
          [&](mls::MlsManager& m) { sealed.emplace(m.encrypt_for_session(recipient, base::as_bytes(plaintext))); });
      !ran) {
    if (ran.error().kind() == protocol::ProtocolError::Kind::MlsNotInitialized)
      around_.record_encryption_unavailable(recipient, true);
    return std::unexpected(ran.error());
  }
  if (!*sealed) {
    if (sealed->error().kind() == mls::MlsError::Kind::SessionNotFound) {
      KLOG_WARN(kSealedSendTarget, "Confirmed session missing from MLS storage, evicting cache",
                {"recipient", std::string(recipient)});
      auto refused = not_ready(recipient);
      return std::unexpected(refused.error());
    }
    return std::unexpected(protocol::ProtocolError::with_text(
        protocol::ProtocolError::Kind::EncryptionFailed, "encryption operation failed: " + sealed->error().display()));
  }
  around_.record_encryption_used(recipient);
  std::string content(kEncryptedMarker);
  // The compact envelope needs both the local setting and a recipient that takes it; otherwise the
  // JSON form is written. The marker comes first in both forms.
  if (settings_.envelope_v1_enabled && takes_sealed_envelope(recipient)) {
    content += base::base64_encode(mls::SealedEnvelope::encode(**sealed));
  } else {
    content += write_encrypted_message_json(**sealed);
  }
  return content;
}

std::expected<core::MessageId, protocol::ProtocolError> SessionManager::queue_pending_session_message(
    std::string_view recipient, core::PendingMessage message, std::string_view reason, bool kick_establishment) {
  // The kick is best effort: whatever it returns, the message is still queued.
  if (kick_establishment) {
    if (auto kicked = create_session_from_key_package(recipient);
        !kicked && kicked.error().kind() != protocol::ProtocolError::Kind::SessionNotReady) {
      KLOG_WARN(kSealedSendTarget, "Session establishment kick failed; message queued anyway",
                {"recipient", std::string(recipient)}, {"error", kicked.error().display()});
    }
  }
  auto queued = around_.queue_for_session(recipient, std::move(message), reason);
  if (!queued) return queued;
  start_probe_round(recipient);
  scan_confirmation_probes(reason);
  // Checked after queueing, so the new message is already in the queue when that queue is failed.
  // The caller then gets a transport error instead of the message id.
  if (welcomes_.expired(recipient)) {
    around_.fail_session_queue_on_welcome_exhausted(recipient);
    return std::unexpected(protocol::ProtocolError(protocol::TransportError(
        protocol::TransportError::Kind::Other, fmt::format("Welcome delivery failed for {}", recipient))));
  }
  return queued;
}

}  // namespace kestrane::session
