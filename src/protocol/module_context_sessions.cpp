// What the sessions module reads and changes beyond its own tables: its
// sends outside the send road's reliable path, the queue of messages
// waiting for their sessions, and the peer facts it writes.

#include "core/message_id.h"
#include "protocol/module_context.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

bool ModuleContext::mls_ready() const { return core_.has_mls(); }

bool ModuleContext::identity_established() const { return core_.identity_established(); }

const std::array<std::uint8_t, 16>& ModuleContext::scrub_secret() const { return core_.scrub_secret(); }

std::expected<core::Message, ProtocolError> ModuleContext::build_message(const std::string& peer, std::string content,
                                                                        core::MessagePriority priority) {
  return core_.build_outgoing_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
}

std::expected<bool, ProtocolError> ModuleContext::send_direct_once(const core::Message& message) {
  const std::string id = core::display_message_id(message.id);
  if (core_.dedup_->contains(id)) return false;
  core_.dedup_->check_and_record_outbound(id);
  // The carrier of this send, or of the one before when the registry names none.
  const std::optional<TransportType> before = core_.transports_.last_transport();
  auto sent = core_.sender_->send(message);
  std::optional<TransportType> kind = core_.transports_.last_transport();
  if (!kind) kind = before;
  if (!sent) {
    (void)core_.defer_after_send_error(message, kind);
    return std::unexpected(std::move(sent.error()));
  }
  if (auto handed = core_.hand_unreachable_to_neighbors(message, kind); !handed)
    return std::unexpected(handed.error());
  return true;
}

std::expected<void, ProtocolError> ModuleContext::hand_to_transports(const core::Message& message) {
  return core_.sender_->send(message);
}

void ModuleContext::retire_message(const core::MessageId& id) { (void)core_.retire_message(id); }

void ModuleContext::retire_outbox_messages(const std::string& peer, std::string_view marker) {
  core_.retire_outbox_messages(peer, marker);
}

std::expected<MessageId, ProtocolError> ModuleContext::queue_for_session(std::string_view recipient,
                                                                         core::PendingMessage message,
                                                                         std::string_view source) {
  return core_.send_road_.pending_sessions().queue(recipient, std::move(message), source);
}

void ModuleContext::fail_session_queue_on_welcome_exhausted(std::string_view recipient) {
  core_.send_road_.pending_sessions().report_welcome_retry_exhausted(recipient);
}

bool ModuleContext::has_session_queues() const { return !core_.send_road_.pending_sessions().lists().empty(); }

std::expected<void, ProtocolError> ModuleContext::flush_session_queue(const std::string& peer) {
  return core_.flush_session_queue(peer);
}

void ModuleContext::drain_pending_decrypt(const std::string& peer) { core_.drain_pending_decrypt(peer); }

void ModuleContext::mark_encryption_capable(const std::string& peer) { (void)core_.peers_.mark_encryption_capable(peer); }

void ModuleContext::spend_reset_mark(const std::string& peer, std::uint64_t mark) {
  core_.record_spent_reset_mark(peer, mark);
}

void ModuleContext::set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key) {
  core_.set_nostr_peer_key(peer, key);
}

void ModuleContext::set_wire_v1_peer(const std::string& peer, bool supported) {
  core_.sender_->set_wire_v1_peer(peer, supported);
}

void ModuleContext::note_peer_reachability(const std::string& peer, core::TransportType kind, bool present,
                                           bool from_presence) {
  core_.note_peer_reachability(peer, kind, present, from_presence);
}

void ModuleContext::flush_outbox_for_peer(const std::string& peer, std::optional<core::TransportType> kind) {
  core_.flush_outbox_for_peer(peer, kind);
}

void ModuleContext::neighbor_discovered(const std::string& peer, std::optional<core::TransportType> hint) {
  core_.handle_neighbor_discovered(peer, hint);
}

std::vector<std::string> ModuleContext::outbox_recipients_not_in_flight() const {
  return core_.outbox_recipients_not_in_flight();
}

}  // namespace kestrane::protocol
