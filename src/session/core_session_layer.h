/*
 * Joins two interfaces in one object. The core calls in through the SessionServices overrides,
 * which run the manager held here by value, and the manager calls back out through the private
 * SessionPorts overrides. For an encrypted message, control thus goes from the core to the
 * manager, back through ports such as with_mls and queue_pending_decrypt, and returns to the core
 * as a DispatchOutcome. Both directions share one core reference, one persistence context and one
 * cached identity.
 */
#pragma once

// The session layer inside a protocol core: the core's hooks for sessions
// run the session manager, and the manager reaches the core through ports
// made of the core's public operations.

#include <memory>
#include <string>

#include "persistence/persist_context.h"
#include "protocol/protocol_core.h"
#include "protocol/services.h"
#include "session/session_manager.h"
#include "telemetry/event_throttle.h"
#include "telemetry/mls_recording.h"

namespace kestrane::telemetry {
class TelemetryPipe;
}

namespace kestrane::session {

// Private inheritance lets only this class's own code convert the layer to SessionPorts, so
// holders of a layer cannot reach the core's operations through it.
class CoreSessionLayer final : public protocol::SessionServices, private SessionPorts {
 public:
  explicit CoreSessionLayer(protocol::ProtocolCore& core);
  // A copy would set a second manager and a second throttle over the same core. Declaring the copy
  // operations also keeps the compiler from generating moves.
  CoreSessionLayer(const CoreSessionLayer&) = delete;
  CoreSessionLayer& operator=(const CoreSessionLayer&) = delete;

  // Installs a layer as the core's session services; returns it.
  static std::shared_ptr<CoreSessionLayer> install(protocol::ProtocolCore& core);

  // The manager, with its stores brought in line with the core's.
  SessionManager& sessions();

  std::expected<void, protocol::ProtocolError> process_welcome_retries() override;
  std::expected<bool, protocol::ProtocolError> clear_stale_session_state(const std::string& peer) override;
  // The budget comes by non-const reference, so what one restore step takes from it is seen by the
  // caller and by later steps given the same budget.
  void restore_session_states(const std::vector<std::string>& session_peers,
                              persistence::DeleteBudget& share) override;
  std::expected<void, protocol::ProtocolError> restore_peer_key_packages(const std::vector<std::string>& session_peers,
                                                                         persistence::DeleteBudget& share) override;
  void restore_both_create_gate() override;
  std::function<void()> save_restored_tables() override;
  void restore_peer_capabilities(const std::vector<std::string>& session_peers,
                                 persistence::DeleteBudget& share) override;
  std::expected<void, protocol::ProtocolError> restore_welcome_lifecycles(persistence::DeleteBudget& share) override;
  // The signature flag and the timestamp are separate because a signature need not cover a
  // timestamp: a signed package can come with nullopt.
  void handle_key_package(const std::string& sender, std::string_view body, bool is_signed,
                          std::optional<std::uint64_t> signed_timestamp) override;
  void handle_session_welcome(const std::string& sender, std::string_view body) override;
  // The outcome tells the core what to do next. A sealed "hi" comes back as decrypted("hi") for
  // the core's own dispatch, while a sealed "__MLS_ENC_CONFIRM__" is consumed here. Unreadable
  // messages give undecryptable, and identity mismatches give rejected.
  protocol::DispatchOutcome handle_encrypted_message(const std::string& sender,
                                                     std::string_view body, const core::Message& message,
                                                     std::uint8_t transport_code) override;
  // Overloads the private port that takes a string_view. A std::string argument picks this one. A
  // string literal is ambiguous, and a string_view from outside the class picks the private
  // overload and does not compile.
  std::expected<bool, protocol::ProtocolError> has_mls_session(const std::string& peer) override;
  std::expected<std::string, protocol::ProtocolError> seal_for_recipient(const std::string& recipient,
                                                                         std::string_view plaintext,
                                                                         bool require_encryption) override;
  std::expected<core::MessageId, protocol::ProtocolError> queue_pending_session_message(
      const std::string& recipient, core::PendingMessage message, std::string_view reason,
      bool kick_establishment) override;
  // The host's establishment of a session with the peer.
  std::expected<std::optional<mls::WelcomeMessage>, protocol::ProtocolError> establish_secure_session(
      const std::string& peer);
  void process_confirmation_retries(std::string_view source) override;
  void handle_neighbor_discovered(const std::string& peer) override;
  void reset_peer_session(const std::string& peer) override;
  // A peer the host watches on the Internet relay or the Reticulum daemon
  // came online or went offline.
  void resend_welcome_on_presence(const std::string& peer, bool online, std::optional<std::uint64_t> last_seen_ms,
                                  bool via_reticulum);
  // The peers whose coming online matters: unconfirmed recent Welcomes
  // first, then recipients of outbox messages not in flight; no repeats.
  std::vector<std::string> presence_watchlist();
  // A plain bool has no room for an error, unlike has_mls_session, so a caller cannot tell a
  // failed lookup from a "no".
  bool session_confirmed(const std::string& peer) override;
  bool takes_rich_payloads(const std::string& peer) override;
  bool advertises_custody_receipts(const std::string& peer) override;
  std::expected<base::Bytes, protocol::ProtocolError> invite_key_package(const std::string& peer) override;
  void invite_key_package_used(const std::string& peer) override;
  bool session_confirmation_permitted(const std::string& peer,
                                      std::string_view reason) override;
  std::expected<void, protocol::ProtocolError> apply_session_confirmation(const std::string& peer,
                                                                          std::string_view reason) override;

  // Send results known only by message id are resolved to a peer here first, since the Welcome
  // calls below are keyed by peer. With nullopt there is no peer to pass on.
  std::optional<std::string> welcome_peer_for_message(const std::string& message_id) override;
  std::expected<void, protocol::ProtocolError> confirm_welcome_sent(const std::string& peer) override;
  std::expected<void, protocol::ProtocolError> record_welcome_unreachable(const std::string& peer,
                                                                          const std::string& message_id,
                                                                          bool stored) override;
  std::expected<void, protocol::ProtocolError> record_welcome_send_failure(const std::string& peer,
                                                                           std::optional<std::string> code) override;
  bool settle_session_control_verdict(const core::MessageId& id,
                                      std::optional<protocol::TransportType> transport) override;
  void back_off_session_retry(const std::string& peer) override;
  void probe_unconfirmed_sessions(std::string_view source) override;

  // Signs with the MLS identity: the timestamp-covering form for ourselves
  // and for peers that announced it. Unsigned without MLS.
  std::expected<void, protocol::ProtocolError> sign_or_leave_unsigned(core::Message& message);
  // For frames that are worthless unsigned (custody receipts): refused without MLS.
  std::expected<void, protocol::ProtocolError> sign_control_message(core::Message& message) override;

 private:
  void refresh_context();
  telemetry::MlsRecording mls_recording(const std::shared_ptr<telemetry::TelemetryPipe>& pipe);

  // SessionPorts.
  std::expected<bool, protocol::ProtocolError> has_mls_session(std::string_view peer) override;
  void deliver_event(protocol::ProtocolEvent event) override;
  std::expected<core::MessageId, protocol::ProtocolError> queue_for_session(std::string_view recipient,
                                                                          core::PendingMessage message,
                                                                          std::string_view source) override;
  void fail_session_queue_on_welcome_exhausted(std::string_view recipient) override;
  bool has_session_queues() const override;
  std::vector<std::string> recipients_awaiting_session() const override;
  void retire_message(const core::MessageId& id) override;
  // The callback returns nothing, so its results leave through captured variables and its MLS
  // errors are not in this return value. Success must mean the callback ran:
  // handle_encrypted_message reads its captured result only then, and reports "not initialized"
  // otherwise. It also holds writes, decrypts and commits within one call, so all three act on the
  // same manager.
  std::expected<void, protocol::ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) override;
  const std::string& local_user_id() const override;
  bool is_blocked(std::string_view peer) const override;
  void mark_encryption_capable(std::string_view peer) override;
  bool control_freshness_proved(std::string_view peer) const override;
  void record_encryption_used(std::string_view peer) override;
  void record_encryption_unavailable(std::string_view peer, bool mls_missing) override;
  // An optional keeps "no mark spent" apart from a spent mark of 0.
  std::optional<std::uint64_t> spent_reset_mark(std::string_view peer) const override;
  void spend_reset_mark(std::string_view peer, std::uint64_t mark) override;
  std::expected<void, protocol::ProtocolError> flush_pending_messages(std::string_view peer) override;
  void drain_pending_decrypt(std::string_view peer) override;
  std::expected<core::Message, protocol::ProtocolError> signed_control_message(std::string_view peer,
                                                                               std::string content,
                                                                               core::MessagePriority priority) override;
  bool any_transport_available() override;
  // The SessionSenderGroupMismatch warning in handle_encrypted_message is emitted directly and
  // does not pass through here.
  void emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind,
                                  std::string_view text) override;
  std::expected<core::Message, protocol::ProtocolError> plain_message(std::string_view peer, std::string content,
                                                                      core::MessagePriority priority) override;
  std::expected<core::MessageId, protocol::ProtocolError> send_internal_message(
      std::string_view peer, std::string content, core::MessagePriority priority) override;
  void retire_outbox_messages(std::string_view peer, std::string_view marker) override;
  // Testing the result itself only rules out an error; the bool inside must be read as well.
  std::expected<bool, protocol::ProtocolError> send_direct(const core::Message& message) override;
  // Called when decryption finds no group or session for the sender. The message is still reported
  // as undecryptable, so queuing it does not acknowledge it, and that path emits no
  // decryption-failed event.
  void queue_pending_decrypt(std::string_view sender, const core::Message& message,
                             std::optional<core::TransportType> received_via) override;
  // Has three results: an error, a transport, or success with nullopt. A bare test of the result
  // is true for nullopt too.
  std::expected<std::optional<core::TransportType>, protocol::ProtocolError> send(const core::Message& message) override;

  // A plain reference does not keep the core alive, so the core must outlive any use of the
  // pointer install() returns.
  protocol::ProtocolCore& core_;
  persistence::PersistContext ctx_;
  // Mutable so that const methods can write it. local_user_id() returns a reference, which needs a
  // string that outlives the call.
  mutable std::string local_user_id_;
  // A separate flag, so an empty id need not double as "not yet known".
  mutable bool identity_known_ = false;
  // Reach it through sessions(), which first aligns its stores with the core's. It is built after
  // the context and before the throttle, so its constructor must not use the throttle.
  SessionManager manager_;
  // The MLS records' per-key throttle, one per core.
  telemetry::EventThrottle mls_throttle_;
};

}  // namespace kestrane::session
