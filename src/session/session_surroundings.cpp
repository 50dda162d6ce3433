/*
 * Gives the session layer its access to the role views in `views_`: most methods forward one call,
 * and the rest add signing, a cached identity address and the telemetry recording. MLS work runs
 * as a callback through the storage view's `with_mls`, whose result reports whether the callback
 * could run, so a callback hands its own outcome out through a captured variable. A signed control
 * message is built first, then given the identity's address as sender, then signed. The two
 * function hooks set after construction may stay empty; the code checks them before each call.
 */
#include "session/session_surroundings.h"

#include <algorithm>

#include "base/log.h"
#include "base/panic.h"
#include "core/identifier.h"
#include "mls/mls_manager.h"
#include "protocol/control_signing.h"
#include "protocol/module_context.h"
#include "telemetry/telemetry_pipe.h"

namespace kestrane::session {
namespace {

constexpr const char* kSurroundingsTarget = "kestrane::protocol";

}  // namespace

// The initializers are positional and follow the field order of SessionViews, so a new view needs
// its accessor at the matching place here. The struct holds references: copying it copies no view,
// and the views have to outlive every copy.
SessionViews SessionViews::from(protocol::ModuleContext& context) {
  return {context.sending(), context.outbox(), context.session_queue(), context.peer_facts(), context.capabilities(),
          context.inbound(), context.events(), context.storage(),  context.links()};
}

std::expected<void, protocol::ProtocolError> SessionSurroundings::sign_or_leave_unsigned(core::Message& message) {
  // Without MLS this reports success and leaves the message untouched, so a caller cannot tell
  // from the result alone whether a signature was added.
  if (!views_.storage.mls_ready()) {
    KLOG_DEBUG(kSurroundingsTarget, "MLS not initialized — sending unsigned control message");
    return {};
  }
  const std::string& recipient = message.recipient.as_str();
  // `local_user_id()` may itself enter `with_mls`, so it is evaluated here, before the callback
  // below runs under the MLS lock. A message to ourselves takes the v2 form without asking the
  // hook; for another recipient an unset hook means false, hence the other form.
  const bool v2 = recipient == local_user_id() || (speaks_control_v2_ && speaks_control_v2_(recipient));
  // Two results are kept apart: `ran` says whether the manager could be reached, `signed_ok` what
  // the signing returned. `signed_ok` starts out as success, so it means something only after
  // `ran` has been checked.
  std::expected<void, protocol::ProtocolError> signed_ok;
  auto ran = with_mls(
      [&](mls::MlsManager& m) { signed_ok = protocol::sign_control_message_with_identity(message, m, v2); });
  if (!ran) {
    KLOG_ERROR(kSurroundingsTarget, "MLS lock poisoned — cannot sign control message",
               {"error", ran.error().display()});
    return std::unexpected(protocol::ProtocolError::internal("MLS lock poisoned — cannot sign control message: " +
                                                             ran.error().display()));
  }
  return signed_ok;
}

std::expected<bool, protocol::ProtocolError> SessionSurroundings::has_mls_session(std::string_view peer) {
  if (!views_.storage.mls_ready()) return false;
  // The optional gives the callback a place to put a result that does not exist before it runs. It
  // is read only after `with_mls` succeeded, which is when the callback has filled it.
  std::optional<mls::MlsResult<bool>> has;
  if (auto ran = with_mls([&](mls::MlsManager& m) { has.emplace(m.has_session(peer)); }); !ran) {
    return std::unexpected(ran.error());
  }
  // Errors come from two levels: the lock above, the manager's lookup here. In `**has` the first
  // star opens the optional and the second the MLS result, so a lookup that finds no session gives
  // a plain false, not an error.
  if (!*has) return std::unexpected(protocol::ProtocolError(has->error()));
  return **has;
}

void SessionSurroundings::deliver_event(protocol::ProtocolEvent event) { views_.events.emit(std::move(event)); }

void SessionSurroundings::retire_message(const core::MessageId& id) { views_.outbox.retire_message(id); }

std::expected<void, protocol::ProtocolError> SessionSurroundings::with_mls(
    const std::function<void(mls::MlsManager&)>& call) {
  return views_.storage.with_mls(call);
}

// Returns a reference to the cached member. Until the identity is known each call writes that
// member again, so a caller keeping the reference may see the configured id replaced by the
// identity's address.
const std::string& SessionSurroundings::local_user_id() const {
  // After MLS initialisation the identity's address is the user id; it is
  // read once, so that no caller takes the MLS lock a second time.
  if (identity_known_) return local_user_id_;
  // The configured id goes in first as the fallback. If `with_mls` fails, it stays in place and
  // `identity_known_` remains false, so the next call tries the identity again.
  local_user_id_ = views_.peer_facts.local_user_id();
  if (views_.storage.mls_ready()) {
    (void)views_.storage.with_mls([&](mls::MlsManager& m) {
      local_user_id_ = m.user_id();
      identity_known_ = true;
    });
  }
  return local_user_id_;
}

bool SessionSurroundings::is_blocked(std::string_view peer) const { return views_.peer_facts.is_blocked(std::string(peer)); }

void SessionSurroundings::set_wire_v1_peer(std::string_view peer, bool supported) {
  views_.links.set_wire_v1_peer(std::string(peer), supported);
}

void SessionSurroundings::set_nostr_peer_key(std::string_view peer, const std::optional<std::string>& key) {
  views_.links.set_nostr_peer_key(std::string(peer), key);
}

std::optional<std::string> SessionSurroundings::nostr_public_key() const { return views_.links.nostr_public_key(); }

void SessionSurroundings::mark_encryption_capable(std::string_view peer) {
  views_.peer_facts.mark_encryption_capable(std::string(peer));
}

// The recording carries raw pointers to the pipe's tap, to this object's throttle and to the
// environment. The caller therefore keeps its `shared_ptr` to the pipe alive until the recording
// has been used.
telemetry::MlsRecording SessionSurroundings::mls_recording(const std::shared_ptr<telemetry::TelemetryPipe>& pipe) {
  // The attached pipe's tap holds the verbosity, the throttle switch and the
  // scrub pair in force; without one the core's pair scrubs, and the
  // throttle counts all the same.
  telemetry::ScrubSecret secret{};
  const auto& core_secret = views_.storage.scrub_secret();
  // `std::copy` is bounded by the source alone, so the storage view's secret must not be longer
  // than ScrubSecret.
  std::copy(core_secret.begin(), core_secret.end(), secret.begin());
  return telemetry::MlsRecording{pipe ? &pipe->tap() : nullptr, telemetry::ScrubPair{true, secret}, &mls_throttle_,
                                 &env_};
}

void SessionSurroundings::record_encryption_used(std::string_view peer) {
  // Held in a local so the pipe, and the tap the recording points to, live through the call below
  // even if the source switches to another pipe meanwhile. With no source set the pipe is null and
  // the record is still made.
  const auto pipe = telemetry_pipe_ ? telemetry_pipe_() : nullptr;
  telemetry::record_mls_encryption_telemetry(mls_recording(pipe), peer);
}

void SessionSurroundings::record_encryption_unavailable(std::string_view peer, bool mls_missing) {
  const auto pipe = telemetry_pipe_ ? telemetry_pipe_() : nullptr;
  telemetry::record_session_missing_telemetry(
      mls_recording(pipe), peer, std::nullopt,
      mls_missing ? protocol::MlsFailureKind::NotInitialized : protocol::MlsFailureKind::SessionNotFound);
}

bool SessionSurroundings::control_freshness_proved(std::string_view peer) const {
  return views_.peer_facts.peers().control_freshness_proved(std::string(peer));
}

// Reads go through the peer directory, while `spend_reset_mark` writes through the inbound view.
// An empty optional is distinct from a mark of 0.
std::optional<std::uint64_t> SessionSurroundings::spent_reset_mark(std::string_view peer) const {
  return views_.peer_facts.peers().spent_reset_mark(std::string(peer));
}

void SessionSurroundings::spend_reset_mark(std::string_view peer, std::uint64_t mark) {
  views_.inbound.spend_reset_mark(std::string(peer), mark);
}

void SessionSurroundings::forget_attested_capabilities(std::string_view peer) {
  views_.capabilities.attested_capabilities().forget(std::string(peer));
}

void SessionSurroundings::forget_attested_rich(std::string_view peer) {
  views_.capabilities.attested_capabilities().forget_rich(std::string(peer));
}

void SessionSurroundings::restore_attested_capabilities(std::string_view peer,
                                                        const persistence::PeerCapabilities& caps) {
  // `config_` is a reference, so the two switches are read as they stand at the moment of the
  // restore. They are passed along with the stored record.
  const protocol::ProtocolConfig& config = config_;
  views_.capabilities.attested_capabilities().restore(std::string(peer), caps, config.encryption.rich_messages_enabled,
                                            config.data.enabled);
}

std::size_t SessionSurroundings::hold_for_session(std::string_view peer) {
  return views_.outbox.hold_for_session(std::string(peer));
}

// The session layer flushes exactly when a peer's session became confirmed.
std::expected<void, protocol::ProtocolError> SessionSurroundings::flush_pending_messages(std::string_view peer) {
  const std::string id(peer);
  // The result is held back, not returned at once, so that a failed flush still reaches the
  // confirmation below.
  auto flushed = views_.session_queue.flush_session_queue(id);
  // Reported after the flush attempt and whatever its outcome: the session is confirmed even when
  // a waiting message could not be sent.
  views_.events.session_confirmed(id);
  return flushed;
}

void SessionSurroundings::drain_pending_decrypt(std::string_view peer) {
  views_.inbound.drain_pending_decrypt(std::string(peer));
}

void SessionSurroundings::purge_pending_decrypt(std::string_view peer) {
  views_.inbound.purge_pending_decrypt(std::string(peer));
}

bool SessionSurroundings::keep_as_seen(std::string_view message_id) { return views_.inbound.keep_as_seen(message_id); }

std::expected<core::Message, protocol::ProtocolError> SessionSurroundings::signed_control_message(
    std::string_view peer, std::string content, core::MessagePriority priority) {
  auto message = views_.sending.build_message(std::string(peer), std::move(content), priority);
  // A failure to build ends here, before there is a message whose sender could be set.
  if (!message) return std::unexpected(std::move(message.error()));
  // The signature binds the identity's address: the message must name it
  // as its sender even where the factory still knows the configured id.
  auto sender = core::UserId::create(local_user_id());
  if (!sender) return std::unexpected(protocol::ProtocolError(std::move(sender.error())));
  // This must come before the signing, since a sender changed afterwards would no longer match the
  // signed address. Without MLS the same step writes the configured id, and the message goes back
  // unsigned.
  message->sender = std::move(*sender);
  if (auto signed_ok = sign_or_leave_unsigned(*message); !signed_ok) return std::unexpected(signed_ok.error());
  return std::move(*message);
}

std::expected<core::Message, protocol::ProtocolError> SessionSurroundings::plain_message(std::string_view peer,
                                                                                    std::string content,
                                                                                    core::MessagePriority priority) {
  // Skips the sender and signing steps of `signed_control_message`, so the sender stays the one
  // the factory wrote.
  return views_.sending.build_message(std::string(peer), std::move(content), priority);
}

std::expected<core::MessageId, protocol::ProtocolError> SessionSurroundings::send_internal_message(
    std::string_view peer, std::string content, core::MessagePriority priority) {
  return views_.sending.send_internal(std::string(peer), std::move(content), priority);
}

void SessionSurroundings::retire_outbox_messages(std::string_view peer, std::string_view marker) {
  views_.outbox.retire_outbox_messages(std::string(peer), marker);
}

std::expected<bool, protocol::ProtocolError> SessionSurroundings::send_direct(const core::Message& message) {
  return views_.outbox.send_direct_once(message);
}

std::expected<core::MessageId, protocol::ProtocolError> SessionSurroundings::queue_for_session(
    std::string_view recipient, core::PendingMessage message, std::string_view source) {
  return views_.session_queue.queue_for_session(recipient, std::move(message), source);
}

void SessionSurroundings::fail_session_queue_on_welcome_exhausted(std::string_view recipient) {
  views_.session_queue.fail_session_queue_on_welcome_exhausted(recipient);
}

void SessionSurroundings::fail_session_queue_on_key_exchange_exhausted(std::string_view recipient) {
  views_.session_queue.fail_session_queue_on_key_exchange_exhausted(recipient);
}

bool SessionSurroundings::has_session_queues() const { return views_.session_queue.has_session_queues(); }

std::vector<std::string> SessionSurroundings::recipients_awaiting_session() const {
  return views_.session_queue.peers_awaiting_session();
}

void SessionSurroundings::emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind,
                                                std::string_view text) {
  views_.inbound.emit_security_warning_once(std::string(peer), kind, std::string(text));
}

bool SessionSurroundings::any_transport_available() { return views_.links.any_transport_available(); }

void SessionSurroundings::queue_pending_decrypt(std::string_view sender, const core::Message& message,
                                           std::optional<core::TransportType> received_via) {
  views_.inbound.hold_until_session(std::string(sender), message, received_via);
}

std::expected<std::optional<core::TransportType>, protocol::ProtocolError> SessionSurroundings::send(
    const core::Message& message, std::uint32_t resend) {
  if (auto sent = views_.outbox.hand_to_transports(message, resend); !sent) return std::unexpected(sent.error());
  // Success with an empty optional: the transports took the message, but `hand_to_transports`
  // names no carrier that could be passed on. Callers must not read the empty value as a failure.
  return std::optional<core::TransportType>{};
}

}  // namespace kestrane::session
