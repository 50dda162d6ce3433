#pragma once

// The operations of neighbouring subsystems that the protocol core calls
// while it runs its lifecycle, tick and flushes. An implementation is built
// with what it reads or writes; the defaults here do nothing, as a
// subsystem with nothing to do would.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/message.h"
#include "core/pending_message.h"
#include "persistence/read_gate.h"
#include "protocol_api/module.h"
#include "protocol/group_relay_table.h"
#include "delivery/outbox.h"
#include "protocol_api/ports/transport_link.h"
#include "protocol_api/error/establishment_state.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

// What sending asks of its neighbours: the parking of an unreachable recipient.
class SendServices {
 public:
  virtual ~SendServices() = default;
  virtual void park_unreachable_dm(const MessageId&, const std::string& /*recipient*/,
                                   std::uint32_t /*count*/, bool) {}
};

// Secure sessions.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  virtual std::expected<void, ProtocolError> process_welcome_retries() { return {}; }
  virtual void process_confirmation_retries(std::string_view /*caller*/) {}
  virtual std::expected<bool, ProtocolError> clear_stale_session_state(const std::string&) {
    return false;
  }
  // MLS initialisation: the session tables back from the stores, within
  // the shares given; `session_peers` are the MLS store's sessions.
  virtual void restore_session_states(const std::vector<std::string>& /*session_peers*/,
                                      persistence::DeleteBudget& /*share*/) {}
  virtual std::expected<void, ProtocolError> restore_peer_key_packages(const std::vector<std::string>& /*session_peers*/,
                                                                       persistence::DeleteBudget& /*share*/) {
    return {};
  }
  virtual void restore_both_create_gate() {}
  // What puts the tables the restore fills back as they are now, for a
  // failed MLS initialisation; nothing to put back when unset.
  virtual std::function<void()> save_restored_tables() { return {}; }
  virtual void restore_peer_capabilities(const std::vector<std::string>& /*session_peers*/,
                                         persistence::DeleteBudget& /*share*/) {}
  virtual std::expected<void, ProtocolError> restore_welcome_lifecycles(persistence::DeleteBudget& /*share*/) {
    return {};
  }
  // Whether the peer's Welcome lifecycle has expired (its pending session aborted).
  virtual bool welcome_lifecycle_expired(const std::string& /*peer*/) { return false; }
  // The peer has a confirmed one-to-one session.
  virtual bool session_confirmed(const std::string& /*peer*/) { return false; }
  // The peer's key package advertised sealed rich payloads.
  virtual bool takes_rich_payloads(const std::string& /*peer*/) { return false; }
  // The peer's capability record advertises custody receipts.
  virtual bool advertises_custody_receipts(const std::string& /*peer*/) { return false; }
  // Adds the control signature fields under the local identity.
  // Refused without MLS; with no identity to sign with, refused here.
  virtual std::expected<void, ProtocolError> sign_control_message(core::Message&) {
    return std::unexpected(ProtocolError::mls_not_initialized());
  }
  // Received control traffic of the session layer; without it nothing is there to act on.
  virtual void handle_key_package(const std::string& /*sender*/, std::string_view /*body*/,
                                  bool /*is_signed*/, std::optional<std::uint64_t> /*signed_timestamp*/) {}
  // Forgets that our key package went out to the peer.
  virtual void forget_key_package_sent(const std::string& /*peer*/) {}
  virtual void handle_session_welcome(const std::string& /*sender*/, std::string_view /*body*/) {}
  // A sealed one-to-one message; with no session it cannot be opened yet.
  virtual DispatchOutcome handle_encrypted_message(const std::string& /*sender*/,
                                                   std::string_view /*body*/, const core::Message&,
                                                   std::uint8_t /*transport_code*/) {
    return DispatchOutcome::undecryptable();
  }
  // Whether an MLS session with the peer exists; none without MLS.
  virtual std::expected<bool, ProtocolError> has_mls_session(const std::string& /*peer*/) {
    return false;
  }
  virtual bool session_confirmation_permitted(const std::string& /*peer*/, std::string_view) {
    return false;
  }
  virtual std::expected<void, ProtocolError> apply_session_confirmation(const std::string& /*peer*/,
                                                                        std::string_view /*reason*/) {
    return {};
  }
  // The sealed content for the recipient, "__MLS_ENC__" and the encoded
  // message, under its confirmed session; "Session not ready" with the
  // establishment state until then. With encryption not required a missing
  // session is created from the recipient's key package first.
  virtual std::expected<std::string, ProtocolError> seal_for_recipient(const std::string& /*recipient*/,
                                                                       std::string_view /*plaintext*/,
                                                                       bool /*require_encryption*/) {
    return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
  }
  // Queues the message until the recipient's session confirms, after
  // kicking its establishment when asked; the queued id.
  virtual std::expected<MessageId, ProtocolError> queue_pending_session_message(const std::string& /*recipient*/,
                                                                               core::PendingMessage /*message*/,
                                                                               std::string_view /*reason*/,
                                                                               bool /*kick_establishment*/) {
    return std::unexpected(ProtocolError::session_not_ready(EstablishmentState::NoKeyPackage));
  }
  // A neighbour showed itself: its session machinery catches up with it.
  virtual void handle_neighbor_discovered(const std::string& /*peer*/) {}
  // A blocked peer's session state is dropped; an unblocked one starts a fresh key-package exchange.
  virtual void reset_peer_session(const std::string& /*peer*/) {}

  // Send verdicts on the Welcomes and probes of the session layer. The peer
  // whose tracked Welcome travels as this message id text.
  virtual std::optional<std::string> welcome_peer_for_message(const std::string& /*message_id*/) {
    return std::nullopt;
  }
  // The host confirmed the peer's Welcome sent.
  virtual std::expected<void, ProtocolError> confirm_welcome_sent(const std::string& /*peer*/) {
    return {};
  }
  // The relay could not reach the peer of a tracked Welcome; `stored` when it keeps the frame.
  virtual std::expected<void, ProtocolError> record_welcome_unreachable(const std::string& /*peer*/,
                                                                        const std::string& /*message_id*/,
                                                                        bool /*stored*/) {
    return {};
  }
  // Any other failure of a tracked Welcome, with its failure code.
  virtual std::expected<void, ProtocolError> record_welcome_send_failure(const std::string& /*peer*/,
                                                                         std::optional<std::string> /*code*/) {
    return {};
  }
  // A verdict for a session-control message no outbox holds; true when it was one.
  virtual bool settle_session_control_verdict(const MessageId&, std::optional<TransportType>) {
    return false;
  }
  // The peer could not be reached: its session retries (probes) back off.
  virtual void back_off_session_retry(const std::string& /*peer*/) {}
  // Probes the peers whose sessions are not confirmed yet.
  virtual void probe_unconfirmed_sessions(std::string_view /*source*/) {}

  // Group invites: the key package the invitee announced, while live
  // ("No key package available for recipient: " without one, "Key package
  // for {peer} has expired" when it ran out, which also drops it).
  virtual std::expected<base::Bytes, ProtocolError> invite_key_package(const std::string& peer) {
    return std::unexpected(ProtocolError::with_text(ProtocolError::Kind::NoKeyPackage,
                                                    "No key package available for recipient: " + peer));
  }
  // The invite used the package up: it is dropped, and the peer is sent a
  // fresh one of ours.
  virtual void invite_key_package_used(const std::string& /*peer*/) {}
};

// Whether a transport that accepted a message reaches its recipient; the
// hand-off to neighbours is the mesh carrier's (protocol_api/ports/mesh_carrier.h).
class RelayServices {
 public:
  virtual ~RelayServices() = default;
  // Whether the recipient looks reachable by some link now.
  virtual bool recipient_reachable(const std::string& /*recipient*/) { return true; }
};

// Groups: relay registration and delivery.
class GroupServices {
 public:
  virtual ~GroupServices() = default;
  virtual std::expected<void, ProtocolError> register_group_with_relay(const std::string& group_id,
                                                                       const std::optional<std::string>& name,
                                                                       const std::vector<std::string>& members) {
    (void)group_id, (void)name, (void)members;
    return {};
  }
  virtual std::expected<void, ProtocolError> send_group_envelope_via_relay(const GroupEnvelope&) {
    return {};
  }
  virtual void downgrade_relay_broadcast(const std::string& /*key*/, RelayBroadcastTracker) {}
  // A group's MLS application message; with no group state it cannot be opened yet.
  virtual DispatchOutcome handle_group_message(const core::Message&, const std::string& /*sender*/,
                                               std::string_view /*body*/) {
    return DispatchOutcome::undecryptable();
  }
  // Welcome, commit, leave, role change and rename, by their marker.
  virtual void handle_group_control(std::string_view /*marker*/, const std::string& /*message_id*/,
                                    const std::string& /*sender*/, std::string_view /*body*/) {}
  // A group event the relay reports, the content with its marker.
  virtual void handle_relay_group_event(const std::string& /*sender*/, std::string_view /*content*/,
                                        std::uint8_t /*transport_code*/) {}
};

// Durable protocol state.
class PersistenceServices {
 public:
  virtual ~PersistenceServices() = default;
  // Writes the deduplicator's seen set; true on success, false without a store.
  virtual bool persist_dedup_seen_set() { return false; }
  // Deletes the stored copy of a message queued for a session.
  virtual void clear_pending_message_entry(const MessageId&) {}
};

// The hooks the core runs; the core installs its own defaults for send,
// session, relay and persistence.
struct CoreServices {
  std::shared_ptr<SendServices> send = std::make_shared<SendServices>();
  std::shared_ptr<SessionServices> session = std::make_shared<SessionServices>();
  std::shared_ptr<RelayServices> relay = std::make_shared<RelayServices>();
  std::shared_ptr<GroupServices> group = std::make_shared<GroupServices>();
  std::shared_ptr<PersistenceServices> persistence = std::make_shared<PersistenceServices>();
};

}  // namespace kestrane::protocol
