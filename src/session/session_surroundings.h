#pragma once

// What the session owners reach around them, over the role views the
// sessions module takes when it is made (`SessionViews`): the MLS manager,
// the send road and its queue of messages waiting for sessions, the peer
// directory, the host-event road, the held decryptions. It adds the session
// layer's own ways of using them: the identity's address read once, control
// messages signed with the identity, and the telemetry of sealing.
//
// Built with the sessions module over the same views. Runs under the
// handle's inner lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/message_id.h"
#include "core/message_priority.h"
#include "core/pending_message.h"
#include "core/transport_type.h"
#include "persistence/peer_capability_records.h"
#include "protocol/capabilities_view.h"
#include "protocol/events_view.h"
#include "protocol/inbound_view.h"
#include "protocol/links_view.h"
#include "protocol/outbox_view.h"
#include "protocol/peer_facts_view.h"
#include "protocol/sending_view.h"
#include "protocol/session_queue_view.h"
#include "protocol/storage_view.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/protocol_event.h"
#include "telemetry/event_throttle.h"
#include "telemetry/mls_recording.h"

namespace kestrane::base {
class Env;
}  // namespace kestrane::base

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {
class ModuleContext;
}  // namespace kestrane::protocol

namespace kestrane::telemetry {
class TelemetryPipe;
}  // namespace kestrane::telemetry

namespace kestrane::session {

// The views the sessions module takes; each outlives the module.
struct SessionViews {
  protocol::SendingView& sending;
  protocol::OutboxView& outbox;
  protocol::SessionQueueView& session_queue;
  protocol::PeerFactsView& peer_facts;
  protocol::CapabilitiesView& capabilities;
  protocol::InboundView& inbound;
  protocol::EventsView& events;
  protocol::StorageView& storage;
  protocol::LinksView& links;

  static SessionViews from(protocol::ModuleContext& context);
};

class SessionSurroundings {
 public:
  // The telemetry pipe in force, or null (the composer's view of it).
  using TelemetryPipeSource = std::function<std::shared_ptr<telemetry::TelemetryPipe>()>;
  // Whether the peer announced the timestamp-covering control form.
  using SpeaksControlV2 = std::function<bool(std::string_view peer)>;

  SessionSurroundings(base::Env& env, const protocol::ProtocolConfig& config, SessionViews views)
      : env_(env), config_(config), views_(views) {}
  SessionSurroundings(const SessionSurroundings&) = delete;
  SessionSurroundings& operator=(const SessionSurroundings&) = delete;

  void set_speaks_control_v2(SpeaksControlV2 speaks_control_v2) { speaks_control_v2_ = std::move(speaks_control_v2); }
  void set_telemetry_pipe_source(TelemetryPipeSource source) { telemetry_pipe_ = std::move(source); }

  // --- MLS.
  // False without MLS; "MLS lock poisoned" when its lock is.
  std::expected<bool, protocol::ProtocolError> has_mls_session(std::string_view peer);
  // Runs the call with the MLS manager under its read lock: "MLS encryption
  // not initialized" without one, "MLS lock poisoned" on a poisoned lock.
  std::expected<void, protocol::ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call);
  // After MLS initialisation the identity's address (read once, so that no
  // caller takes the MLS lock a second time); before it the configured id.
  const std::string& local_user_id() const;
  // Signs with the MLS identity: the timestamp-covering form for ourselves
  // and for peers that announced it. Unsigned without MLS.
  std::expected<void, protocol::ProtocolError> sign_or_leave_unsigned(core::Message& message);

  // --- Events.
  // Delivered after the caller lets go of its locks; dropped when the event
  // lock is poisoned.
  void deliver_event(protocol::ProtocolEvent event);
  // A security warning, raised once per peer and kind.
  void emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind, std::string_view text);

  // --- The send road.
  // Takes the message out of the retry queue, the acknowledgement table and
  // the persisted outbox; failures are ignored.
  void retire_message(const core::MessageId& id);
  // Retires every outbox entry to the peer whose content begins with the marker.
  void retire_outbox_messages(std::string_view peer, std::string_view marker);
  // The one queue of messages waiting for their sessions: queues and stores
  // the message (PendingSessionQueue::queue); fails the recipient's messages
  // once its Welcome ran out of retries; whether any recipient has a list
  // (even an emptied one); the recipients with messages.
  std::expected<core::MessageId, protocol::ProtocolError> queue_for_session(std::string_view recipient,
                                                                          core::PendingMessage message,
                                                                          std::string_view source);
  void fail_session_queue_on_welcome_exhausted(std::string_view recipient);
  void fail_session_queue_on_key_exchange_exhausted(std::string_view recipient);
  bool has_session_queues() const;
  std::vector<std::string> recipients_awaiting_session() const;
  // The peer's session is gone: its sealed messages in the outbox wait for
  // the next one; how many wait.
  std::size_t hold_for_session(std::string_view peer);
  // The peer's session became confirmed: what waited for it is sent (errors
  // are the caller's to drop) and the peer's edge reported.
  std::expected<void, protocol::ProtocolError> flush_pending_messages(std::string_view peer);
  // A new message to the peer, signed as a control message with the MLS identity.
  std::expected<core::Message, protocol::ProtocolError> signed_control_message(std::string_view peer,
                                                                               std::string content,
                                                                               core::MessagePriority priority);
  // A new message to the peer, unsigned (its content is sealed).
  std::expected<core::Message, protocol::ProtocolError> plain_message(std::string_view peer, std::string content,
                                                                      core::MessagePriority priority);
  // The ordinary road of protocol-internal messages: built, signed, carried,
  // and deferred to the outbox and retry queue when the transport refuses it.
  std::expected<core::MessageId, protocol::ProtocolError> send_internal_message(std::string_view peer,
                                                                                std::string content,
                                                                                core::MessagePriority priority);
  // Straight to the transports: false when the id was handed off before; an
  // accepted frame goes to the neighbours when the peer is out of direct
  // reach, a refused one is deferred for retry and its error returned.
  std::expected<bool, protocol::ProtocolError> send_direct(const core::Message& message);
  // Hands the message to the transports, or to the mesh neighbours as its
  // `resend`-th hand-off when no transport reaches the peer; the carrier it
  // chose, when known. Nothing is kept for retry.
  std::expected<std::optional<core::TransportType>, protocol::ProtocolError> send(const core::Message& message,
                                                                                  std::uint32_t resend = 0);
  bool any_transport_available();

  // --- The peer directory.
  bool is_blocked(std::string_view peer) const;
  void mark_encryption_capable(std::string_view peer);
  // The transports send the peer wire frames (true) or JSON (false).
  void set_wire_v1_peer(std::string_view peer, bool supported);
  // The Nostr key the peer announced, or none to forget it; and our own.
  void set_nostr_peer_key(std::string_view peer, const std::optional<std::string>& key);
  std::optional<std::string> nostr_public_key() const;
  // The peer has signed the timestamp-covering control form at least once.
  bool control_freshness_proved(std::string_view peer) const;
  // The payload time of the last session reset acted on for the peer; moving
  // it also writes it into the peer's capability record.
  std::optional<std::uint64_t> spent_reset_mark(std::string_view peer) const;
  void spend_reset_mark(std::string_view peer, std::uint64_t mark);
  // What group data attested for the peer (peers/attested_capabilities.h):
  // all of it goes when the peer's own key package arrives, the rich
  // attestation when it is unblocked; a stored record comes back at start-up.
  void forget_attested_capabilities(std::string_view peer);
  void forget_attested_rich(std::string_view peer);
  void restore_attested_capabilities(std::string_view peer, const persistence::PeerCapabilities& caps);

  // --- The inbound road.
  // Keeps a message that arrived before its session, for decryption later.
  void queue_pending_decrypt(std::string_view sender, const core::Message& message,
                             std::optional<core::TransportType> received_via);
  void drain_pending_decrypt(std::string_view peer);
  void purge_pending_decrypt(std::string_view peer);
  // A sealed frame of the library's own taken in: its id stays known as
  // seen across a restart (InboundView::keep_as_seen).
  bool keep_as_seen(std::string_view message_id);

  // --- Telemetry of a message sealed for the peer, or of one that could not
  // be (MLS missing, or no usable session or key package).
  void record_encryption_used(std::string_view peer);
  void record_encryption_unavailable(std::string_view peer, bool mls_missing);

 private:
  telemetry::MlsRecording mls_recording(const std::shared_ptr<telemetry::TelemetryPipe>& pipe);

  base::Env& env_;
  const protocol::ProtocolConfig& config_;
  SessionViews views_;
  SpeaksControlV2 speaks_control_v2_;
  TelemetryPipeSource telemetry_pipe_;
  mutable std::string local_user_id_;
  mutable bool identity_known_ = false;
  // The MLS records' per-key throttle, one per core.
  telemetry::EventThrottle mls_throttle_;
};

}  // namespace kestrane::session
