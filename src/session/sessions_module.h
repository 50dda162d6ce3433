#pragma once

// The one-to-one sessions as a module of the protocol core: it owns the
// session markers (key packages, Welcomes, sealed messages and the
// confirmation exchange), the session tables and their rules (the session
// manager), and is the core's sealer. Sealed content it opens goes back to
// the core as plaintext, through the same dispatch table.
//
// The composer builds it over the views it takes (`SessionViews`) and
// registers it first among its modules after the relay; the host's session
// calls reach it through the composer's typed reference.
// Everything runs under the handle's inner lock.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "persistence/persist_context.h"
#include "protocol_api/module.h"
#include "protocol_api/sealer.h"
#include "session/chosen_peers.h"
#include "session/confirmation_code.h"
#include "session/session_manager.h"
#include "session/session_surroundings.h"

namespace kestrane::session {

class SessionsModule final : public protocol::Module, public protocol::Sealer {
 public:
  using TelemetryPipeSource = SessionSurroundings::TelemetryPipeSource;

  SessionsModule(const protocol::ProtocolConfig& config, base::Env& env, SessionViews views);
  SessionsModule(const SessionsModule&) = delete;
  SessionsModule& operator=(const SessionsModule&) = delete;

  void set_telemetry_pipe_source(TelemetryPipeSource source) {
    surroundings_.set_telemetry_pipe_source(std::move(source));
  }

  // The manager, with its stores brought in line with the core's.
  SessionManager& sessions();

  // --- Module.
  std::string_view name() const override { return "sessions"; }
  std::span<const protocol::MarkerClaim> markers() const override;
  protocol::DispatchOutcome receive(const protocol::Inbound& inbound) override;
  // The Welcome retries, then the confirmation retries.
  std::expected<void, protocol::ProtocolError> tick() override;
  // The both-create gate and the peers the host chose; the session tables
  // came back during the core's own families (restore_sessions).
  protocol::ModuleRestore restore(persistence::DeleteBudget& share) override;
  // A neighbour's session machinery catches up with it; an unblocked peer
  // starts over with a fresh key-package exchange.
  void peer_edge(protocol::PeerEdge edge, const std::string& peer) override;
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
  bool pending_session_aborted(const std::string& peer) override;
  std::uint64_t sealing_session(const std::string& peer) override;
  void confirm_session_by_proof(const std::string& peer, std::string_view reason) override;
  void recover_session_after_desync(const std::string& peer) override { manager_.recover_session_after_desync(peer); }
  void tell_unopened_frame(protocol::event::MessageDecryptionFailed failure,
                           protocol::event::UnopenedRoad road) override {
    manager_.tell_decryption_failure(std::move(failure), road);
  }
  void warn_of_frame(protocol::event::SecurityWarning warning) override { manager_.warn_of_frame(std::move(warning)); }
  bool takes_rich_payloads(const std::string& peer) override;
  bool advertises_custody_receipts(const std::string& peer) override;
  bool signs_acknowledgements(const std::string& peer) override { return manager_.signs_acknowledgements(peer); }
  void host_chose_peer(const std::string& peer) override;
  bool chosen_by_host(const std::string& peer) override { return chosen_.chosen(peer); }
  bool announces_data_version(const std::string& peer, std::uint8_t version) override;
  std::expected<base::Bytes, protocol::ProtocolError> invite_key_package(const std::string& peer) override;
  void invite_key_package_used(const std::string& peer) override;
  std::expected<void, protocol::ProtocolError> send_fresh_key_package(const std::string& peer) override;
  void forget_key_package_sent(const std::string& peer) override { manager_.key_package_sent_at().erase(peer); }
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

  // The Nostr keys peers announced, as the restore found them, go to the
  // Nostr transport, which MLS initialisation builds only after the
  // restore; the list is emptied.
  void hand_restored_nostr_keys();

 private:
  void refresh_context();
  // A peer's probe asks us to confirm the one-to-one session and is answered
  // with our ack; either confirms our session only when the code after its
  // marker proves that the sender holds it (confirmation_code.h). A probe's
  // challenge goes back on the ack; an ack's is the answer to our question
  // about the pair (SessionManager::hear_unreadable_answer).
  void handle_confirmation_probe(const std::string& sender, std::string_view text);
  void handle_confirmation_ack(const std::string& sender, std::string_view text);
  // What the code proves, acted on: our session proved ends the both-create
  // gate; a session of the sender's own takes the tie-break's road
  // (SessionManager::settle_crossed_session).
  SessionProof judge_and_settle(const std::string& sender, ConfirmationFrame kind, std::string_view code);
  // Confirms and releases what waited; false when the confirmation could not be persisted.
  bool confirm(const std::string& sender, const char* reason, const char* failure);

  base::Env& env_;
  SessionViews views_;
  SessionSurroundings surroundings_;
  persistence::PersistContext ctx_;
  SessionManager manager_;
  ChosenPeers chosen_;
  // Peer and key, from the last restore until handed over.
  std::vector<std::pair<std::string, std::string>> restored_nostr_keys_;
};

}  // namespace kestrane::session
