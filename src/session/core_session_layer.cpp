/*
 * Joins the protocol core to the session manager, in both directions. The core's calls are passed
 * to the manager, mostly through sessions(), which first re-points the shared context at the
 * current stores; the manager in turn reaches events, the outbox, transports and MLS through the
 * methods here, since it is given this object when built. MLS work goes through with_mls, which
 * holds the core's MLS lock while the callback runs, so a callback must not ask for that lock
 * again. Signed control messages are given the identity's address as sender before they are
 * signed.
 */
#include "session/core_session_layer.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "protocol/control_admission.h"
#include "protocol/control_signing.h"
#include "protocol/encryption_capability.h"
#include "protocol/pending_decrypt.h"
#include "protocol/transport_handoff.h"
#include "session/session_table_restore.h"
#include "telemetry/telemetry_pipe.h"

namespace kestrane::session {
namespace {

constexpr const char* kSessionLayerTarget = "kestrane::protocol";

}  // namespace

CoreSessionLayer::CoreSessionLayer(protocol::ProtocolCore& core)
    : core_(core), manager_(ctx_, core.env(), *this, SessionSettings::from_config(core.config())) {
  ctx_.env = &core.env();
  refresh_context();
}

// The core and the caller share the layer, which itself uses the core by reference, so the core
// must outlive it.
std::shared_ptr<CoreSessionLayer> CoreSessionLayer::install(protocol::ProtocolCore& core) {
  auto layer = std::make_shared<CoreSessionLayer>(core);
  core.install_session_services(layer);
  return layer;
}

void CoreSessionLayer::refresh_context() {
  // The stores arrive with MLS initialisation, after the layer is built.
  ctx_.state_store = core_.protocol_state_store().get();
  ctx_.secure_store = core_.mls_store().get();
  ctx_.record_key = core_.record_key();
}

// The way to the manager for work that may touch the stores. A direct use of manager_ skips the
// refresh and sees the pointers of the last one.
SessionManager& CoreSessionLayer::sessions() {
  refresh_context();
  return manager_;
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::process_welcome_retries() {
  return sessions().process_welcome_retries();
}

void CoreSessionLayer::restore_session_states(const std::vector<std::string>& session_peers,
                                              persistence::DeleteBudget& share) {
  session::restore_session_states(sessions(), ctx_, session_peers, share);
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::restore_peer_key_packages(
    const std::vector<std::string>& session_peers, persistence::DeleteBudget& share) {
  return session::restore_peer_key_packages(sessions(), ctx_, session_peers, share);
}

void CoreSessionLayer::restore_both_create_gate() {
  persistence::restore_both_create_gate(ctx_, sessions().establishment().both_create_gate());
}

// Takes a copy of the tables now and returns the step that puts it back. The copy sits behind a
// shared_ptr so that the std::function can be copied, and it is moved out on use, so the step
// works once. It captures this and must not outlive the layer.
std::function<void()> CoreSessionLayer::save_restored_tables() {
  auto saved = std::make_shared<SessionManager::RestoredTables>(sessions().restored_tables());
  return [this, saved] { manager_.assign_restored_tables(std::move(*saved)); };
}

void CoreSessionLayer::restore_peer_capabilities(const std::vector<std::string>& session_peers,
                                                 persistence::DeleteBudget& share) {
  // The Nostr keys found among the restored capabilities are handed to the core, not kept by the
  // manager, hence the callback.
  session::restore_peer_capabilities(sessions(), ctx_, session_peers, share,
                                     [this](const std::string& peer, const std::string& key) {
                                       core_.set_nostr_peer_key(peer, key);
                                     });
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::restore_welcome_lifecycles(
    persistence::DeleteBudget& share) {
  return session::restore_welcome_lifecycles(sessions().welcomes(), ctx_, core_.env(), share);
}

std::expected<bool, protocol::ProtocolError> CoreSessionLayer::clear_stale_session_state(const std::string& peer) {
  return sessions().establishment().clear_stale_session_state(peer);
}

void CoreSessionLayer::handle_key_package(const std::string& sender, std::string_view body,
                                          bool is_signed, std::optional<std::uint64_t> signed_timestamp) {
  // A timestamp comes with a signature whose form covers it and whose age
  // admission checked.
  const std::int64_t frame_time = signed_timestamp ? static_cast<std::int64_t>(*signed_timestamp) : 0;
  // The flag tells a missing timestamp from a real one; the 0 that stands in for it must not be
  // read as a time.
  sessions().handle_key_package(sender, body, is_signed, signed_timestamp.has_value(), frame_time);
}

void CoreSessionLayer::handle_session_welcome(const std::string& sender,
                                              std::string_view body) {
  sessions().handle_session_welcome(sender, body);
}

protocol::DispatchOutcome CoreSessionLayer::handle_encrypted_message(const std::string& sender,
                                                                     std::string_view body,
                                                                     const core::Message& message,
                                                                     std::uint8_t transport_code) {
  std::optional<core::TransportType> via;
  // A code above Nostr's is not cast to a transport; the message is still handled, with its
  // transport unknown.
  if (transport_code <= static_cast<std::uint8_t>(core::TransportType::Nostr)) {
    via = static_cast<core::TransportType>(transport_code);
  }
  return sessions().handle_encrypted_message(sender, body, message, via);
}

std::expected<bool, protocol::ProtocolError> CoreSessionLayer::has_mls_session(const std::string& peer) {
  // The string_view overload does the work; without the explicit conversion this would call
  // itself.
  return has_mls_session(std::string_view(peer));
}

void CoreSessionLayer::process_confirmation_retries(std::string_view source) {
  sessions().process_confirmation_retries(source);
}

std::expected<std::string, protocol::ProtocolError> CoreSessionLayer::seal_for_recipient(const std::string& recipient,
                                                                                         std::string_view plaintext,
                                                                                         bool require_encryption) {
  return sessions().seal_for_recipient(recipient, plaintext, require_encryption);
}

std::expected<core::MessageId, protocol::ProtocolError> CoreSessionLayer::queue_pending_session_message(
    const std::string& recipient, core::PendingMessage message, std::string_view reason,
    bool kick_establishment) {
  return sessions().queue_pending_session_message(recipient, std::move(message), reason, kick_establishment);
}

std::expected<std::optional<mls::WelcomeMessage>, protocol::ProtocolError> CoreSessionLayer::establish_secure_session(
    const std::string& peer) {
  // A blocked peer is refused first, by the manager.
  if (!core_.has_mls() && !core_.is_blocked(peer)) {
    return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  }
  return sessions().establish_secure_session(peer);
}

// Walks the Welcome records and compares ids as text. No match means that the message is not the
// recorded Welcome of a peer, which is an answer and not an error.
std::optional<std::string> CoreSessionLayer::welcome_peer_for_message(const std::string& message_id) {
  for (const auto& [peer, record] : sessions().welcomes().records()) {
    if (record.welcome_message.id.to_string() == message_id) return peer;
  }
  return std::nullopt;
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::confirm_welcome_sent(const std::string& peer) {
  return sessions().confirm_welcome_sent(peer);
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::record_welcome_unreachable(
    const std::string& peer, const std::string& message_id, bool stored) {
  return sessions().record_welcome_unreachable(peer, message_id, stored);
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::record_welcome_send_failure(
    const std::string& peer, std::optional<std::string> code) {
  const bool no_transport = !any_transport_available();
  auto r = sessions().handle_welcome_send_failure(peer, core::TransportErrorCode::TransportUnavailable,
                                                  std::move(code), no_transport, "transport_failed");
  if (!r) return std::unexpected(r.error());
  return {};
}

bool CoreSessionLayer::settle_session_control_verdict(const core::MessageId& id,
                                                      std::optional<protocol::TransportType> transport) {
  // An id that the manager does not know as session control gives false and changes no
  // reachability, which leaves the verdict to the caller.
  auto peer = sessions().settle_session_control_verdict(id);
  if (!peer) return false;
  if (transport) core_.note_peer_reachability(*peer, *transport, false, false);
  return true;
}

void CoreSessionLayer::back_off_session_retry(const std::string& peer) {
  sessions().establishment().back_off_confirmation_probe(peer);
}

void CoreSessionLayer::probe_unconfirmed_sessions(std::string_view source) {
  sessions().scan_confirmation_probes(source);
}

void CoreSessionLayer::handle_neighbor_discovered(const std::string& peer) {
  sessions().handle_neighbor_discovered(peer);
}

void CoreSessionLayer::reset_peer_session(const std::string& peer) {
  sessions().reset_after_unblock(peer, core_.is_known_peer(peer));
}

// Acts on a presence report, then raises the event for it; a report about an empty id, this user
// or a blocked peer is dropped without one. Online flushes the outbox and, unless the peer is held
// back, resends an unconfirmed Welcome; offline parks the Welcome.
void CoreSessionLayer::resend_welcome_on_presence(const std::string& peer, bool online,
                                                  std::optional<std::uint64_t> last_seen_ms, bool via_reticulum) {
  if (peer.empty() || peer == local_user_id() || core_.is_blocked(peer)) return;
  const core::TransportType kind = via_reticulum ? core::TransportType::Reticulum : core::TransportType::Internet;
  SessionManager& s = sessions();
  if (online) {
    core_.note_peer_reachability(peer, kind, true, true);
    core_.flush_outbox_for_peer(peer, kind);
    if (!s.welcome_presence_held_back(peer)) {
      core_.handle_neighbor_discovered(peer, kind);
      s.resend_unconfirmed_welcome_on_presence(peer);
    }
    // Outside the hold-back test: being seen online resets the probe back-off even where the
    // Welcome is not sent again.
    s.reset_probe_backoff(peer);
  } else {
    core_.note_peer_reachability(peer, kind, false, true);
    // The manager is told whether a mesh transport is up, since a peer offline to this source may
    // still be reached that way.
    s.park_welcome_on_offline(peer, core_.any_transport_available(/*mesh_only=*/true));
  }
  std::optional<std::int64_t> last_seen;
  // Cut to INT64_MAX before the cast, as a larger value would turn negative; an absent time stays
  // absent.
  if (last_seen_ms) last_seen = static_cast<std::int64_t>(std::min<std::uint64_t>(*last_seen_ms, INT64_MAX));
  core_.emit_event(protocol::event::PresenceUpdated{
      peer, online ? core::PresenceStatus::Online : core::PresenceStatus::Offline, core_.env().wall_clock_ms(),
      last_seen, via_reticulum ? protocol::PresenceSource::Reticulum : protocol::PresenceSource::Internet});
}

// Recent unconfirmed Welcomes come first, then outbox recipients not yet listed. With Welcomes for
// a and b and an outbox for b and c, the list is a, b, c.
std::vector<std::string> CoreSessionLayer::presence_watchlist() {
  std::vector<std::string> list = sessions().recent_unconfirmed_welcome_peers();
  std::set<std::string, std::less<>> seen(list.begin(), list.end());
  for (std::string& recipient : core_.outbox_recipients_not_in_flight())
    if (seen.insert(recipient).second) list.push_back(std::move(recipient));
  return list;
}

// Not a plain read: stale state is cleared on the way. An error counts as unconfirmed, so a caller
// never takes a failed lookup for a confirmed session.
bool CoreSessionLayer::session_confirmed(const std::string& peer) {
  auto confirmed = sessions().establishment().clear_stale_session_state(peer);
  return confirmed && *confirmed;
}

bool CoreSessionLayer::session_confirmation_permitted(const std::string& peer,
                                                      std::string_view reason) {
  return sessions().establishment().session_confirmation_permitted(peer, reason);
}

std::expected<void, protocol::ProtocolError> CoreSessionLayer::apply_session_confirmation(const std::string& peer,
                                                                                         std::string_view reason) {
  auto applied = sessions().establishment().apply_session_confirmation(peer, reason);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

// Stricter than sign_or_leave_unsigned: here a missing MLS is an error, because the caller asked
// for a signature.
std::expected<void, protocol::ProtocolError> CoreSessionLayer::sign_control_message(core::Message& message) {
  if (!core_.has_mls()) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  return sign_or_leave_unsigned(message);
}

// Without MLS the message passes unsigned and the result is still success, so success does not
// prove that a signature is there. Once MLS exists, a failure to sign is returned and not
// downgraded to unsigned.
std::expected<void, protocol::ProtocolError> CoreSessionLayer::sign_or_leave_unsigned(core::Message& message) {
  if (!core_.has_mls()) {
    KLOG_DEBUG(kSessionLayerTarget, "MLS not initialized — sending unsigned control message");
    return {};
  }
  // The newer form goes only to this user and to peers known to take it. This is settled before
  // with_mls because local_user_id() may take the MLS lock itself.
  const bool v2 = message.recipient.as_str() == local_user_id() || manager_.is_ctrl_v2_peer(message.recipient.as_str());
  // Starts out as success, so ran must be checked before it is returned; otherwise a callback that
  // never ran would pass for a signed message.
  std::expected<void, protocol::ProtocolError> signed_ok;
  auto ran = with_mls([&](mls::MlsManager& m) { signed_ok = protocol::sign_control_message_with_identity(message, m, v2); });
  if (!ran) {
    KLOG_ERROR(kSessionLayerTarget, "MLS lock poisoned — cannot sign control message", {"error", ran.error().display()});
    return std::unexpected(protocol::ProtocolError::internal("MLS lock poisoned — cannot sign control message: " +
                                                             ran.error().display()));
  }
  return signed_ok;
}

// Having no MLS is answered with false, no session, where with_mls would give an error. Of the two
// errors that remain, the first means the lookup never ran and the second that it ran and failed.
std::expected<bool, protocol::ProtocolError> CoreSessionLayer::has_mls_session(std::string_view peer) {
  if (!core_.has_mls()) return false;
  std::optional<mls::MlsResult<bool>> has;
  if (auto ran = with_mls([&](mls::MlsManager& m) { has.emplace(m.has_session(peer)); }); !ran) {
    return std::unexpected(ran.error());
  }
  if (!*has) return std::unexpected(protocol::ProtocolError(has->error()));
  return **has;
}

void CoreSessionLayer::deliver_event(protocol::ProtocolEvent event) { core_.emit_event(std::move(event)); }

void CoreSessionLayer::retire_message(const core::MessageId& id) { (void)core_.retire_message(id); }

// Runs the callback at most once, under the MLS lock, and returns after it. An error means that it
// did not run, so results it was to fill are still unset. A missing MLS and a failed lock differ
// in kind: scan_confirmation_probes goes on after the first and stops at the second.
std::expected<void, protocol::ProtocolError> CoreSessionLayer::with_mls(
    const std::function<void(mls::MlsManager&)>& call) {
  if (!core_.has_mls()) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  auto guard = core_.lock_mls();
  if (!guard) return std::unexpected(protocol::ProtocolError::internal("MLS lock poisoned"));
  mls::MlsManager* manager = (*guard)->get();
  if (!manager) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  call(*manager);
  return {};
}

// Until the identity can be read this gives the core's own id and tries again on each call; the
// flag is set only after a successful read. The reference is to a member that may change on a
// later call until then, so a value to be kept has to be copied.
const std::string& CoreSessionLayer::local_user_id() const {
  // After MLS initialisation the identity's address is the user id; it is
  // read once, so that no caller takes the MLS lock a second time.
  if (identity_known_) return local_user_id_;
  local_user_id_ = core_.local_user_id();
  if (core_.has_mls()) {
    if (auto guard = core_.lock_mls(); guard) {
      if (mls::MlsManager* m = (*guard)->get()) {
        local_user_id_ = m->user_id();
        identity_known_ = true;
      }
    }
  }
  return local_user_id_;
}

bool CoreSessionLayer::is_blocked(std::string_view peer) const { return core_.is_blocked(std::string(peer)); }

void CoreSessionLayer::mark_encryption_capable(std::string_view peer) {
  (void)core_.mark_encryption_capable(std::string(peer));
}

telemetry::MlsRecording CoreSessionLayer::mls_recording(const std::shared_ptr<telemetry::TelemetryPipe>& pipe) {
  // The attached pipe's tap holds the verbosity, the throttle switch and the
  // scrub pair in force; without one the core's pair scrubs, and the
  // throttle counts all the same.
  telemetry::ScrubSecret secret{};
  std::copy(core_.scrub_secret().begin(), core_.scrub_secret().end(), secret.begin());
  return telemetry::MlsRecording{pipe ? &pipe->tap() : nullptr, telemetry::ScrubPair{true, secret}, &mls_throttle_,
                                 &core_.env()};
}

void CoreSessionLayer::record_encryption_used(std::string_view peer) {
  // The local shared_ptr keeps the pipe alive through the call, as the recording holds a plain
  // pointer to its tap. It is null when the core has no pipe or one of another type, and
  // mls_recording covers that case.
  const auto pipe = std::dynamic_pointer_cast<telemetry::TelemetryPipe>(core_.telemetry_pipe());
  telemetry::record_mls_encryption_telemetry(mls_recording(pipe), peer);
}

void CoreSessionLayer::record_encryption_unavailable(std::string_view peer, bool mls_missing) {
  const auto pipe = std::dynamic_pointer_cast<telemetry::TelemetryPipe>(core_.telemetry_pipe());
  telemetry::record_session_missing_telemetry(
      mls_recording(pipe), peer, std::nullopt,
      mls_missing ? protocol::MlsFailureKind::NotInitialized : protocol::MlsFailureKind::SessionNotFound);
}

bool CoreSessionLayer::takes_rich_payloads(const std::string& peer) {
  return manager_.takes_rich_payloads(peer);
}

std::expected<base::Bytes, protocol::ProtocolError> CoreSessionLayer::invite_key_package(const std::string& peer) {
  return manager_.invite_key_package(peer);
}

void CoreSessionLayer::invite_key_package_used(const std::string& peer) { manager_.invite_key_package_used(peer); }

bool CoreSessionLayer::advertises_custody_receipts(const std::string& peer) {
  return manager_.advertises_custody_receipts(peer);
}

bool CoreSessionLayer::control_freshness_proved(std::string_view peer) const {
  return core_.control_freshness_proved(std::string(peer));
}

std::optional<std::uint64_t> CoreSessionLayer::spent_reset_mark(std::string_view peer) const {
  return core_.spent_reset_mark(std::string(peer));
}

void CoreSessionLayer::spend_reset_mark(std::string_view peer, std::uint64_t mark) {
  core_.record_spent_reset_mark(std::string(peer), mark);
}

// The session layer flushes exactly when a peer's session became confirmed.
std::expected<void, protocol::ProtocolError> CoreSessionLayer::flush_pending_messages(std::string_view peer) {
  const std::string id(peer);
  // The queue is flushed before the modules hear of the session, so messages that waited go ahead
  // of what the modules send in answer. They are told even when the flush failed, and its error is
  // returned afterwards.
  auto flushed = core_.flush_session_queue(id);
  core_.module_context().session_confirmed(id);
  return flushed;
}

void CoreSessionLayer::drain_pending_decrypt(std::string_view peer) {
  core_.drain_pending_decrypt(std::string(peer));
}

// Builds, corrects the sender, then signs; a sender changed after signing would not match the
// signed bytes. With no MLS yet the result is unsigned but still a success.
std::expected<core::Message, protocol::ProtocolError> CoreSessionLayer::signed_control_message(
    std::string_view peer, std::string content, core::MessagePriority priority) {
  auto message = core_.build_outgoing_message(std::string(peer), std::move(content), priority, std::nullopt,
                                             std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // The signature binds the identity's address: the message must name it
  // as its sender even where the factory still knows the configured id.
  auto sender = core::UserId::create(local_user_id());
  if (!sender) return std::unexpected(protocol::ProtocolError(std::move(sender.error())));
  message->sender = std::move(*sender);
  if (auto signed_ok = sign_or_leave_unsigned(*message); !signed_ok) return std::unexpected(signed_ok.error());
  return std::move(*message);
}

// For content that takes no control signature, such as the sealed session-confirm; the sender
// stays the one the core gave it.
std::expected<core::Message, protocol::ProtocolError> CoreSessionLayer::plain_message(
    std::string_view peer, std::string content, core::MessagePriority priority) {
  return core_.build_outgoing_message(std::string(peer), std::move(content), priority, std::nullopt, std::nullopt);
}

std::expected<core::MessageId, protocol::ProtocolError> CoreSessionLayer::send_internal_message(
    std::string_view peer, std::string content, core::MessagePriority priority) {
  return core_.send_internal_message(std::string(peer), std::move(content), priority);
}

void CoreSessionLayer::retire_outbox_messages(std::string_view peer, std::string_view marker) {
  core_.retire_outbox_messages(std::string(peer), marker);
}

std::expected<bool, protocol::ProtocolError> CoreSessionLayer::send_direct(const core::Message& message) {
  return core_.send_direct_once(message);
}

std::expected<core::MessageId, protocol::ProtocolError> CoreSessionLayer::queue_for_session(
    std::string_view recipient, core::PendingMessage message, std::string_view source) {
  return core_.queue_for_session(recipient, std::move(message), source);
}

void CoreSessionLayer::fail_session_queue_on_welcome_exhausted(std::string_view recipient) {
  core_.fail_session_queue_on_welcome_exhausted(recipient);
}

bool CoreSessionLayer::has_session_queues() const { return core_.has_session_queues(); }

std::vector<std::string> CoreSessionLayer::recipients_awaiting_session() const {
  return core_.recipients_awaiting_session();
}

void CoreSessionLayer::emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind,
                                                  std::string_view text) {
  core_.emit_security_warning_once(std::string(peer), kind, std::string(text));
}

bool CoreSessionLayer::any_transport_available() {
  return core_.any_transport_available();
}

// Holds a message that cannot be opened yet, with the transport it came by, until
// drain_pending_decrypt is called for its sender.
void CoreSessionLayer::queue_pending_decrypt(std::string_view sender, const core::Message& message,
                                             std::optional<core::TransportType> received_via) {
  core_.persist_pending_decrypt_entry(std::string(sender), message, received_via);
}

// Success carries an empty optional: the message was handed over, but which transport takes it is
// not told here.
std::expected<std::optional<core::TransportType>, protocol::ProtocolError> CoreSessionLayer::send(
    const core::Message& message) {
  if (auto sent = core_.hand_to_transports(message); !sent) return std::unexpected(sent.error());
  return std::optional<core::TransportType>{};
}

}  // namespace kestrane::session
