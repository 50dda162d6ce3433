#pragma once

// What the session owners need of the protocol core around them: the MLS
// manager's answer about a session, event delivery, and retiring a message
// that was sent for them.

#include <cstdint>
#include <expected>
#include <functional>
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
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::mls {
class MlsManager;
}

namespace kestrane::session {

class SessionPorts {
 public:
  virtual ~SessionPorts() = default;
  // False without MLS; "MLS lock poisoned" when its lock is.
  virtual std::expected<bool, protocol::ProtocolError> has_mls_session(std::string_view peer) = 0;
  // Delivered after the caller lets go of its locks; dropped when the event
  // lock is poisoned.
  virtual void deliver_event(protocol::ProtocolEvent event) = 0;
  // Takes the message out of the retry queue, the acknowledgement table and
  // the persisted outbox; failures are ignored.
  virtual void retire_message(const core::MessageId& id) = 0;
  // The handle's one queue of messages waiting for their sessions: queues
  // and stores the message (PendingSessionQueue::queue); fails the
  // recipient's messages once its Welcome ran out of retries; whether any
  // recipient has a list (even an emptied one); the recipients with messages.
  virtual std::expected<core::MessageId, protocol::ProtocolError> queue_for_session(std::string_view recipient,
                                                                                  core::PendingMessage message,
                                                                                  std::string_view source) = 0;
  virtual void fail_session_queue_on_welcome_exhausted(std::string_view recipient) = 0;
  virtual bool has_session_queues() const = 0;
  virtual std::vector<std::string> recipients_awaiting_session() const = 0;

  // Runs the call with the MLS manager under its read lock: "MLS encryption
  // not initialized" without one, "MLS lock poisoned" on a poisoned lock.
  virtual std::expected<void, protocol::ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) = 0;
  virtual const std::string& local_user_id() const = 0;
  virtual bool is_blocked(std::string_view peer) const = 0;
  virtual void mark_encryption_capable(std::string_view peer) = 0;
  // The peer has signed the timestamp-covering control form at least once.
  virtual bool control_freshness_proved(std::string_view peer) const = 0;
  // The payload time of the last session reset acted on for the peer; moving
  // it also writes it into the peer's capability record.
  virtual std::optional<std::uint64_t> spent_reset_mark(std::string_view peer) const = 0;
  virtual void spend_reset_mark(std::string_view peer, std::uint64_t mark) = 0;
  // What group data attested for the peer (peers/attested_capabilities.h):
  // all of it goes when the peer's own key package arrives, the rich
  // attestation when it is unblocked; a stored record comes back at start-up.
  virtual void forget_attested_capabilities(std::string_view peer) = 0;
  virtual void forget_attested_rich(std::string_view peer) = 0;
  virtual void restore_attested_capabilities(std::string_view peer, const persistence::PeerCapabilities& caps) = 0;
  // Sends what waited for the peer's session; errors are the caller's to drop.
  virtual std::expected<void, protocol::ProtocolError> flush_pending_messages(std::string_view peer) = 0;
  virtual void drain_pending_decrypt(std::string_view peer) = 0;

  // A new message to the peer, signed as a control message with the MLS identity.
  virtual std::expected<core::Message, protocol::ProtocolError> signed_control_message(
      std::string_view peer, std::string content, core::MessagePriority priority) = 0;
  virtual bool any_transport_available() = 0;
  // Keeps a message that arrived before its session, for decryption later.
  virtual void queue_pending_decrypt(std::string_view sender, const core::Message& message,
                                     std::optional<core::TransportType> received_via) = 0;
  // Telemetry of a message sealed for the peer, or of one that could not be
  // (MLS missing, or no usable session or key package).
  virtual void record_encryption_used(std::string_view peer) = 0;
  virtual void record_encryption_unavailable(std::string_view peer, bool mls_missing) = 0;
  // A security warning, raised once per peer and kind.
  virtual void emit_security_warning_once(std::string_view peer, protocol::SecurityWarningKind kind,
                                          std::string_view text) = 0;
  // A new message to the peer, unsigned (its content is sealed).
  virtual std::expected<core::Message, protocol::ProtocolError> plain_message(std::string_view peer,
                                                                              std::string content,
                                                                              core::MessagePriority priority) = 0;
  // The ordinary road of protocol-internal messages: built, signed, carried,
  // and deferred to the outbox and retry queue when the transport refuses it.
  virtual std::expected<core::MessageId, protocol::ProtocolError> send_internal_message(
      std::string_view peer, std::string content, core::MessagePriority priority) = 0;
  // Retires every outbox entry to the peer whose content begins with the marker.
  virtual void retire_outbox_messages(std::string_view peer, std::string_view marker) = 0;
  // Straight to the transport manager: false when the id was handed off
  // before; an accepted frame goes to the neighbours when the peer is out of
  // direct reach, a refused one is deferred for retry and its error returned.
  virtual std::expected<bool, protocol::ProtocolError> send_direct(const core::Message& message) = 0;
  // Hands the message to the transport manager; the carrier it chose, when known.
  virtual std::expected<std::optional<core::TransportType>, protocol::ProtocolError> send(
      const core::Message& message) = 0;
};

}  // namespace kestrane::session
