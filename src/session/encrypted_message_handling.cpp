// A received one-to-one message: decrypted, its identity checks enforced,
// and every failure turned into whether the message is acknowledged. A
// message no host got is never acknowledged: the acknowledgement tells the
// sender it was delivered.

#include "base/log.h"
#include "base/utf8.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/event/session_events.h"
#include "session/encrypted_payload.h"
#include "session/session_manager.h"

namespace kestrane::session {
namespace {

constexpr const char* kEncryptedMessageHandlingTarget = "kestrane::protocol::message_dispatch";
constexpr std::string_view kConfirmPlaintext = "__MLS_ENC_CONFIRM__";

using K = mls::MlsError::Kind;
using protocol::DecryptionErrorCode;

enum class FailureClass : std::uint8_t { SessionNotFound, NotInitialized, InvalidCiphertext, IdentityMismatch, CryptoFailure, Unknown };

std::string_view class_name(FailureClass c) {
  // Indexed by the enumerator's value, so the names must keep the order of FailureClass; a class
  // added without a name here would read past the end.
  constexpr std::string_view names[] = {"SessionNotFound",  "NotInitialized", "InvalidCiphertext",
                                        "IdentityMismatch", "CryptoFailure",  "Unknown"};
  return names[static_cast<std::size_t>(c)];
}

// Groups the library's error kinds into the few classes named in the reason the host reads. A kind
// not listed becomes Unknown, so a new one needs a case here to be told apart.
FailureClass class_of(K kind) {
  switch (kind) {
    case K::GroupNotFound:
    case K::SessionNotFound: return FailureClass::SessionNotFound;
    case K::NotInitialized: return FailureClass::NotInitialized;
    case K::Decryption:
    case K::Deserialization:
    case K::InvalidMessage: return FailureClass::InvalidCiphertext;
    case K::VerificationFailed:
    case K::InvalidPublicKey: return FailureClass::IdentityMismatch;
    case K::Storage:
    case K::CryptoGeneration:
    case K::Encryption:
    case K::SessionDesync:
    case K::MlsCore:
    case K::Signing: return FailureClass::CryptoFailure;
    default: return FailureClass::Unknown;
  }
}

// SessionNotFound has no code of its own and would become Unknown, but handle_encrypted_message
// returns for that kind before it gets here.
DecryptionErrorCode code_of(FailureClass c) {
  switch (c) {
    case FailureClass::NotInitialized: return DecryptionErrorCode::NotInitialized;
    case FailureClass::InvalidCiphertext: return DecryptionErrorCode::InvalidCiphertext;
    case FailureClass::IdentityMismatch: return DecryptionErrorCode::IdentityMismatch;
    case FailureClass::CryptoFailure: return DecryptionErrorCode::CryptoFailure;
    default: return DecryptionErrorCode::Unknown;
  }
}

// The message does not open under the session this side holds with its
// sender: not a fault of this device (its storage, its clock) but of the
// pair's sessions, or of the frame itself. A copy of a message opened
// before (its key spent) says nothing of the sessions.
bool opens_nowhere(K kind) {
  switch (kind) {
    case K::Decryption:
    case K::Deserialization:
    case K::InvalidMessage:
    case K::VerificationFailed:
    case K::SessionDesync: return true;
    default: return false;
  }
}

// The log's code, independent of the event's class.
const char* error_code_of(const mls::MlsError& e) {
  if (e.kind() == K::SessionDesync) return "SESSION_DESYNC";
  return e.cryptographic() ? "CRYPTO_FAILURE" : "UNKNOWN";
}

}  // namespace

// Reads the carrier, decrypts it inside with_mls, then maps the result to an outcome. Only text
// that opened and is valid UTF-8 gives `consumed` (the confirmation) or `decrypted` (everything
// else); each failure returns `undecryptable` or `rejected`.
protocol::DispatchOutcome SessionManager::handle_encrypted_message(std::string_view sender, std::string_view payload,
                                                                const core::Message& message,
                                                                std::optional<core::TransportType> received_via) {
  const std::string from(sender);
  const std::string message_id = message.id.to_string();
  const bool withhold = settings_.withhold_ack_on_decrypt_failure;
  // Goes through the per-sender notice limit, so the log has a line for each failed frame while
  // the host may hear of several in one event. The Message road keeps these counted apart from the
  // sender's failures on other roads.
  auto failed_event = [&](DecryptionErrorCode code, std::string reason) {
    tell_decryption_failure(protocol::event::MessageDecryptionFailed{message_id, from, code, std::move(reason)},
                            protocol::event::UnopenedRoad::Message);
  };
  // A frame decoder may have decoded the base64 already, straight from the frame.
  auto received = message.sealed_bytes ? read_decoded_payload(*message.sealed_bytes) : read_encrypted_payload(payload);
  // Fails before MLS is touched, so no key is spent and no session state changes.
  if (!received) {
    KLOG_WARN(kEncryptedMessageHandlingTarget, "Invalid encrypted payload", {"sender", from});
    failed_event(DecryptionErrorCode::InvalidPayload,
                 withhold ? "Invalid encrypted payload; not acknowledged, so the sender's resend can still deliver it"
                          : "Invalid encrypted payload");
    return protocol::DispatchOutcome::undecryptable();
  }

  const mls::EncryptedMessage& envelope = received->envelope;
  // Three layers: the outer optional is empty if the lambda never ran, the MlsResult holds the
  // error, and the inner optional is empty when decryption gave no text. Hence `**result` is the
  // optional text and `***result` the text itself.
  std::optional<mls::MlsResult<std::optional<std::string>>> result;
  if (auto ran = around_.with_mls([&](mls::MlsManager& m) {
        // A confirmation is the library's own and goes again as it was, so
        // the key it spends is written only once its id is kept known: a
        // copy then is acknowledged as seen, never refused as unreadable.
        m.hold_writes();
        // The ciphertext is passed beside the envelope because the envelope's own field is empty
        // while the bytes stay in the decoded payload. Those may be lent from
        // message.sealed_bytes, which outlives this call.
        result.emplace(m.process_incoming_text(envelope, received->ciphertext(), sender));
        if (*result && **result && ***result == kConfirmPlaintext) (void)around_.keep_as_seen(message_id);
        // Not stored, it is not taken: the failure is the decryption's, as when the key was written at once.
        if (auto committed = m.commit_held_writes({}, {}); !committed) result.emplace(std::unexpected(committed.error()));
      });
      !ran) {
    // `result` is still empty on this path, so it must return before anything below dereferences
    // it.
    failed_event(DecryptionErrorCode::NotInitialized, "Failed to decrypt MLS message (not initialized)");
    return protocol::DispatchOutcome::undecryptable();
  }
  if (!*result) {
    const mls::MlsError& e = result->error();
    const K kind = e.kind();
    // Cases that return have dealt with the failure themselves. Those that break go on to the
    // general report below, which tells the host and may note the peer as unreadable.
    switch (kind) {
      case K::LeafAddressMismatch:
      case K::UnsupportedSender:
        // Identity failures are rejected without a decryption notice to the host.
        KLOG_ERROR(kEncryptedMessageHandlingTarget, "SECURITY: group leaf does not prove the identity it claims, rejecting message",
                   {"sender", from}, {"error", e.display()});
        return protocol::DispatchOutcome::rejected();
      case K::SenderIdentityMismatch:
        KLOG_ERROR(kEncryptedMessageHandlingTarget, "SECURITY: wire sender does not match MLS-authenticated sender, rejecting message",
                   {"sender", from}, {"claimed", e.message()}, {"authenticated", e.second()});
        return protocol::DispatchOutcome::rejected();
      case K::SessionIdentityMismatch:
        KLOG_ERROR(kEncryptedMessageHandlingTarget,
                   "SECURITY: encrypted envelope names a group that is not the claimed sender's session, rejecting",
                   {"sender", from}, {"expected", e.message()}, {"found", e.second()});
        // Limited per claimed sender and warning kind, since a frame's sender is only a claim and
        // a flood of such frames would otherwise raise a warning each.
        warn_of_frame(protocol::event::SecurityWarning{
            from, protocol::SecurityWarningKind::SessionSenderGroupMismatch,
            "Encrypted envelope MLS group does not match the claimed sender's session"});
        return protocol::DispatchOutcome::rejected();
      case K::GroupNotFound:
      case K::SessionNotFound:
        KLOG_INFO(kEncryptedMessageHandlingTarget, "Encrypted message received before session ready, queuing", {"sender", from},
                  {"error_code", "GROUP_NOT_FOUND"});
        // No failure is told to the host here: the message goes into the queue of those waiting
        // for a session with this sender.
        around_.queue_pending_decrypt(sender, message, received_via);
        repeat_unheard_reset(sender, envelope.group_id);
        return protocol::DispatchOutcome::undecryptable();
      case K::SessionDesync:
        // With withholding off, a desync is reported like other failures and, through
        // opens_nowhere, can still count towards the peer being unreadable. With it on, recovery
        // starts at once and the host gets no failure event from here.
        if (!withhold) break;
        KLOG_INFO(kEncryptedMessageHandlingTarget,
                  "Encrypted message names an epoch this side never reached; asking the peer which session it holds",
                  {"sender", from}, {"error_code", "SESSION_DESYNC"});
        recover_session_after_desync(sender);
        return protocol::DispatchOutcome::undecryptable();
      case K::NotInitialized:
        KLOG_WARN(kEncryptedMessageHandlingTarget, "MLS decrypt attempted before initialization", {"sender", from}, {"error", e.display()},
                  {"error_code", "NOT_INITIALIZED"});
        failed_event(DecryptionErrorCode::NotInitialized, "Failed to decrypt MLS message (not initialized)");
        return protocol::DispatchOutcome::undecryptable();
      default: break;
    }
    const FailureClass c = class_of(kind);
    // Selects the wording of the log and the reason only; the outcome is `undecryptable` either
    // way.
    const bool held = withhold && e.cryptographic();
    KLOG_WARN(kEncryptedMessageHandlingTarget,
              held ? "Failed to decrypt message; withholding ACK so the sender can resend" : "Failed to decrypt message",
              {"sender", from}, {"error", e.display()}, {"error_code", error_code_of(e)});
    std::string reason = "Failed to decrypt MLS message (" + std::string(class_name(c)) + ")";
    // For a cryptographic Decryption error with withholding on, the reason reads "Failed to
    // decrypt MLS message (InvalidCiphertext); not acknowledged, so the sender's resend can still
    // deliver it".
    if (held) reason += "; not acknowledged, so the sender's resend can still deliver it";
    failed_event(code_of(c), std::move(reason));
    // The window check comes first, so an outrun window gets its own handling and is not also
    // noted as an unreadable message. A spent key marks a copy of a message already opened, which
    // must not count against the session.
    if (e.beyond_receive_window())
      handle_receive_window_outrun(sender);
    else if (opens_nowhere(kind) && !e.key_spent())
      note_unreadable_message(sender, UnreadableCause::StoppedOpening);
    return protocol::DispatchOutcome::undecryptable();
  }
  // Decryption succeeded but gave no text; this has to be ruled out before `***result` is read.
  if (!**result) {
    KLOG_WARN(kEncryptedMessageHandlingTarget, "Decryption returned empty", {"sender", from});
    failed_event(DecryptionErrorCode::InvalidCiphertext, "Failed to decrypt MLS message (empty plaintext)");
    return protocol::DispatchOutcome::undecryptable();
  }
  std::string& plain = ***result;
  // This return and the one above come before unreadable_.opened and confirm_session_by_decrypt,
  // so a message without usable text neither clears the peer's unreadable record nor confirms the
  // session.
  if (!base::is_valid_utf8(plain)) {
    KLOG_WARN(kEncryptedMessageHandlingTarget, "Decrypted payload is not valid UTF-8, rejecting", {"sender", from});
    failed_event(DecryptionErrorCode::InvalidPayload, "Decrypted payload is not valid UTF-8");
    return protocol::DispatchOutcome::undecryptable();
  }
  KLOG_DEBUG(kEncryptedMessageHandlingTarget, "Decrypted message successfully", {"sender", from});
  unreadable_.opened(sender);
  // Compared before the text is moved into the outcome below; afterwards `plain` no longer holds
  // it reliably.
  const bool is_confirm = plain == kConfirmPlaintext;
  emit(protocol::event::ConvergenceDiag{"decrypt_success", from, is_confirm ? "is_confirm=true" : "is_confirm=false"});
  protocol::DispatchOutcome out = protocol::DispatchOutcome::consumed();
  // Everything but the confirmation goes back to the core as plaintext,
  // through its dispatch table (a sync frame included).
  if (!is_confirm) out = protocol::DispatchOutcome::decrypted(std::move(plain));
  // Runs for ordinary messages as well as the confirmation, since either one opening shows that
  // the peer seals under this group.
  confirm_session_by_decrypt(sender, envelope.group_id);
  return out;
}

// Emits the failure now or leaves it in frame_notices_, where a later failure on the same road or
// tell_held_frame_notices releases it.
void SessionManager::tell_decryption_failure(protocol::event::MessageDecryptionFailed failure,
                                             protocol::event::UnopenedRoad road) {
  if (auto now = frame_notices_.failed(std::move(failure), road, run_clock_.now_ms())) emit(std::move(*now));
}

void SessionManager::warn_of_frame(protocol::event::SecurityWarning warning) {
  if (auto now = frame_notices_.warned(std::move(warning), run_clock_.now_ms())) emit(std::move(*now));
}

// Has to be called repeatedly, or a held notice waits until the same sender fails again. It reads
// the same run clock as the two methods above, because the stored deadlines are times of that
// clock.
void SessionManager::tell_held_frame_notices() {
  for (auto& notice : frame_notices_.due(run_clock_.now_ms())) emit(std::move(notice));
}

}  // namespace kestrane::session
