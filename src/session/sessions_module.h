#pragma once

// The one-to-one sessions as a module of the protocol core: it owns the
// session markers (key packages, Welcomes, sealed messages and the
// confirmation exchange), the session tables and their rules (the session
// manager), and is the core's sealer. Sealed content it opens goes back to
// the core as plaintext, through the same dispatch table.
//
// The composer builds it before the core and registers it first among its
// modules; it keeps the context the core hands it at registration, and the
// host's session calls reach it through the composer's typed reference.
// Everything runs under the handle's inner lock.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/persist_context.h"
#include "protocol/module_context.h"
#include "protocol_api/module.h"
#include "protocol_api/sealer.h"
#include "session/session_manager.h"
#include "session/session_ports.h"
#include "telemetry/event_throttle.h"
#include "telemetry/mls_recording.h"

namespace kestrane::telemetry {
class TelemetryPipe;
}

namespace kestrane::session {

class SessionsModule final : public protocol::Module, public protocol::Sealer, private SessionPorts {
 public:
  // The telemetry pipe in force, or null (the composer's view of it).
  using TelemetryPipeSource = std::function<std::shared_ptr<telemetry::TelemetryPipe>()>;

  SessionsModule(const protocol::ProtocolConfig& config, base::Env& env);
  SessionsModule(const SessionsModule&) = delete;
  SessionsModule& operator=(const SessionsModule&) = delete;

  void set_telemetry_pipe_source(TelemetryPipeSource source) { telemetry_pipe_ = std::move(source); }

  // The manager, with its stores brought in line with the core's.
  SessionManager& sessions();

  // --- Module.
  std::string_view name() const override { return "sessions"; }
  void registered(protocol::ModuleContext& context) override { context_ = &context; }
  std::span<const protocol::MarkerClaim> markers() const override;
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound, protocol::ModuleContext& context) override;
  // The Welcome retries, then the confirmation retries.
  std::expected<void, protocol::ProtocolError> tick(protocol::ModuleContext& context) override;
  // The both-create gate; the session tables came back during the core's
  // own families (restore_sessions).
  protocol::ModuleRestore restore(persistence::DeleteBudget& share, protocol::ModuleContext& context) override;
  // A neighbour's session machinery catches up with it; an unblocked peer
  // starts over with a fresh key-package exchange.
  void peer_edge(protocol::PeerEdge edge, const std::string& peer, protocol::ModuleContext& context) override;
  protocol::Sealer* sealer() override { return this; }

  // --- Sealer.
  std::expected<std::string, protocol::ProtocolError> seal_for_recipient(const std::string& recipient,
                                                                         std::string_view plaintext,
                                                                         bool require_encryption) override;
  std::expected<core::MessageId, protocol::ProtocolError> queue_pending_session_message(
      const std::string& recipient, core::PendingMessage message, std::string_view reason,
      bool kick_establishment) override;
  // For frames that are worthless unsigned (custody receipts): refused without MLS.
  std::expected<void, protocol::ProtocolError> sign_control_message(core::Message& message) override;
  std::expected<bool, protocol::ProtocolError> clear_stale_session_state(const std::string& peer) override;
  bool session_confirmed(const std::string& peer) override;
  void confirm_session_by_proof(const std::string& peer, std::string_view reason) override;
  bool takes_rich_payloads(const std::string& peer) override;
  bool advertises_custody_receipts(const std::string& peer) override;
  bool announces_data_version(const std::string& peer, std::uint8_t version) override;
  std::expected<base::Bytes, protocol::ProtocolError> invite_key_package(const std::string& peer) override;
  void invite_key_package_used(const std::string& peer) override;
  std::expected<void, protocol::ProtocolError> send_fresh_key_package(const std::string& peer) override;
  void send_backfill_key_packages(const std::vector<std::string>& peers) override;
  std::optional<std::string> welcome_peer_for_message(const std::string& message_id) override;
  std::expected<void, protocol::ProtocolError> confirm_welcome_sent(const std::string& peer) override;
  std::expected<void, protocol::ProtocolError> record_welcome_unreachable(const std::string& peer,
                                                                          const std::string& message_id,
                                                                          bool stored) override;
  std::expected<void, protocol::ProtocolError> record_welcome_send_failure(const std::string& peer,
                                                                           std::optional<std::string> code) override;
  bool settle_session_control_verdict(const core::MessageId& id,
                                      std::optional<core::TransportType> transport) override;
  void back_off_session_retry(const std::string& peer) override;
  std::expected<void, protocol::ProtocolError> start_sessions() override;
  void process_confirmation_retries(std::string_view source) override;
  protocol::ModuleRestore restore_sessions(const std::vector<std::string>& session_peers,
                                           const std::function<persistence::DeleteBudget()>& next_share) override;

  // --- What the host asks of sessions.
  std::expected<std::optional<mls::WelcomeMessage>, protocol::ProtocolError> establish_secure_session(
      const std::string& peer);
  // A peer the host watches on the Internet relay or the Reticulum daemon
  // came online or went offline.
  void resend_welcome_on_presence(const std::string& peer, bool online, std::optional<std::uint64_t> last_seen_ms,
                                  bool via_reticulum);
  // The peers whose coming online matters: unconfirmed recent Welcomes
  // first, then recipients of outbox messages not in flight; no repeats.
  std::vector<std::string> presence_watchlist();
  // Whether an MLS session with the peer exists; false without MLS.
  std::expected<bool, protocol::ProtocolError> has_mls_session(const std::string& peer);

  // Signs with the MLS identity: the timestamp-covering form for ourselves
  // and for peers that announced it. Unsigned without MLS.
  std::expected<void, protocol::ProtocolError> sign_or_leave_unsigned(core::Message& message);

 private:
  protocol::ModuleContext& context() const;
  void refresh_context();
  telemetry::MlsRecording mls_recording(const std::shared_ptr<telemetry::TelemetryPipe>& pipe);
  // A peer's probe asks us to confirm the one-to-one session, its ack confirms ours.
  void handle_confirmation_probe(const std::string& sender);
  void handle_confirmation_ack(const std::string& sender);
  // Confirms and releases what waited; false when the confirmation could not be persisted.
  bool confirm(const std::string& sender, const char* reason, const char* failure);

  // SessionPorts, over the core's context.
  std::expected<bool, protocol::ProtocolError> has_mls_session(std::string_view peer) override;
  void deliver_event(protocol::ProtocolEvent event) override;
  std::expected<core::MessageId, protocol::ProtocolError> queue_for_session(std::string_view recipient,
                                                                          core::PendingMessage message,
                                                                          std::string_view source) override;
  void fail_session_queue_on_welcome_exhausted(std::string_view recipient) override;
  bool has_session_queues() const override;
  std::vector<std::string> recipients_awaiting_session() const override;
  void retire_message(const core::MessageId& id) override;
  std::expected<void, protocol::ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) override;
  const std::string& local_user_id() const override;
  bool is_blocked(std::string_view peer) const override;
  void mark_encryption_capable(std::string_view peer) override;
  void set_wire_v1_peer(std::string_view peer, bool supported) override;
  bool control_freshness_proved(std::string_view peer) const override;
  void record_encryption_used(std::string_view peer) override;
  void record_encryption_unavailable(std::string_view peer, bool mls_missing) override;
  std::optional<std::uint64_t> spent_reset_mark(std::string_view peer) const override;
  void spend_reset_mark(std::string_view peer, std::uint64_t mark) override;
  void forget_attested_capabilities(std::string_view peer) override;
  void forget_attested_rich(std::string_view peer) override;
  void restore_attested_capabilities(std::string_view peer, const persistence::PeerCapabilities& caps) override;
  std::expected<void, protocol::ProtocolError> flush_pending_messages(std::string_view peer) override;
  void drain_pending_decrypt(std::string_view peer) override;
  std::expected<core::Message, protocol::ProtocolError> signed_control_message(std::string_view peer,
                                                                               std::string content,
                                                                               core::MessagePriority priority) override;
  bool any_transport_available() override;
  void emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind,
                                  std::string_view text) override;
  std::expected<core::Message, protocol::ProtocolError> plain_message(std::string_view peer, std::string content,
                                                                      core::MessagePriority priority) override;
  std::expected<core::MessageId, protocol::ProtocolError> send_internal_message(
      std::string_view peer, std::string content, core::MessagePriority priority) override;
  void retire_outbox_messages(std::string_view peer, std::string_view marker) override;
  std::expected<bool, protocol::ProtocolError> send_direct(const core::Message& message) override;
  void queue_pending_decrypt(std::string_view sender, const core::Message& message,
                             std::optional<core::TransportType> received_via) override;
  std::expected<std::optional<core::TransportType>, protocol::ProtocolError> send(const core::Message& message) override;

  base::Env& env_;
  protocol::ModuleContext* context_ = nullptr;
  TelemetryPipeSource telemetry_pipe_;
  persistence::PersistContext ctx_;
  mutable std::string local_user_id_;
  mutable bool identity_known_ = false;
  SessionManager manager_;
  // The MLS records' per-key throttle, one per core.
  telemetry::EventThrottle mls_throttle_;
};

}  // namespace kestrane::session
