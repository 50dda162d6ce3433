// What the sessions module reads and changes beyond its own tables: its
// sends outside the send road's reliable path, the queue of messages
// waiting for their sessions, and the peer facts it writes.

#include "core/message_id.h"
#include "delivery/send_road.h"
#include "protocol/inbound_road.h"
#include "protocol/installation.h"
#include "protocol/module_context.h"
#include "protocol/peer_edges.h"

namespace kestrane::protocol {

bool ModuleContext::mls_ready() const { return o_.installation.has_mls(); }

bool ModuleContext::identity_established() const { return o_.installation.identity_established(); }

// Hands out a reference, so a caller that needs the bytes beyond the installation's life must copy
// them.
const std::array<std::uint8_t, 16>& ModuleContext::scrub_secret() const { return o_.installation.scrub_secret(); }

// The two empty arguments are the reply target and the app id: messages built here answer nothing
// and belong to no app, unlike those of send_application_message.
std::expected<core::Message, ProtocolError> ModuleContext::build_message(const std::string& peer, std::string content,
                                                                        core::MessagePriority priority) {
  return o_.send_road.build_outgoing_message(peer, std::move(content), priority, std::nullopt, std::nullopt);
}

// A false value is still a success, so callers must look at the value as well as at the error.
std::expected<bool, ProtocolError> ModuleContext::send_direct_once(const core::Message& message) {
  return o_.send_road.send_direct_once(message);
}

std::expected<void, ProtocolError> ModuleContext::hand_to_transports(const core::Message& message,
                                                                    std::uint32_t resend) {
  return o_.send_road.hand_to_transports(message, resend);
}

// The send road's result is dropped, so the caller cannot learn from this call whether anything
// was retired.
void ModuleContext::retire_message(const core::MessageId& id) { (void)o_.send_road.retire_message(id); }

void ModuleContext::retire_outbox_messages(const std::string& peer, std::string_view marker) {
  o_.send_road.retire_outbox_messages(peer, marker);
}

// Takes the message over by move; the caller keeps only the returned id, or the error when
// queueing fails.
std::expected<MessageId, ProtocolError> ModuleContext::queue_for_session(std::string_view recipient,
                                                                         core::PendingMessage message,
                                                                         std::string_view source) {
  return o_.send_road.pending_sessions().queue(recipient, std::move(message), source);
}

// The welcome and key exchange endings are reported through separate calls, so the caller must
// pick the one that matches what ran out.
void ModuleContext::fail_session_queue_on_welcome_exhausted(std::string_view recipient) {
  o_.send_road.pending_sessions().report_welcome_retry_exhausted(recipient);
}

void ModuleContext::fail_session_queue_on_key_exchange_exhausted(std::string_view recipient) {
  o_.send_road.pending_sessions().report_key_exchange_exhausted(recipient);
}

// Asks about the queues of all peers together, not of one, and looks only at whether there are
// lists, not at how many messages they hold.
bool ModuleContext::has_session_queues() const { return !o_.send_road.pending_sessions().lists().empty(); }

// Success here means only that the flush was started and came back; it says nothing about the fate
// of single messages.
std::expected<void, ProtocolError> ModuleContext::flush_session_queue(const std::string& peer) {
  o_.send_road.flush_pending_messages(peer);
  return {};
}

void ModuleContext::drain_pending_decrypt(const std::string& peer) { o_.inbound.drain_pending_decrypt(peer); }

// The purge's result is dropped, so a caller that needs it has to ask the inbound road itself.
void ModuleContext::purge_pending_decrypt(const std::string& peer) {
  (void)o_.inbound.purge_pending_decrypt_for_peer(peer);
}

void ModuleContext::mark_encryption_capable(const std::string& peer) { (void)o_.peers.mark_encryption_capable(peer); }

void ModuleContext::spend_reset_mark(const std::string& peer, std::uint64_t mark) {
  o_.inbound.record_spent_reset_mark(peer, mark);
}

// An empty `key` is passed on as it is, so the transports' owner decides what having no key means
// for the peer.
void ModuleContext::set_nostr_peer_key(const std::string& peer, const std::optional<std::string>& key) {
  o_.transports.set_nostr_peer_key(peer, key);
}

std::optional<std::string> ModuleContext::nostr_public_key() const { return o_.transports.nostr_public_key(); }

void ModuleContext::set_wire_v1_peer(const std::string& peer, bool supported) {
  o_.sender.set_wire_v1_peer(peer, supported);
}

// The time is taken here from the monotonic clock, the same clock PeerEdges uses for mark_seen, so
// a change of the wall clock does not shift it.
void ModuleContext::note_peer_reachability(const std::string& peer, core::TransportType kind, bool present,
                                           bool from_presence) {
  o_.peers.note_reachability(peer, kind, present, from_presence, o_.env.monotonic_ns());
}

// An empty `kind` states no preferred transport; the peer's messages are still flushed.
void ModuleContext::flush_outbox_for_peer(const std::string& peer, std::optional<core::TransportType> kind) {
  o_.send_road.flush_outbox_for_peer(peer, kind);
}

std::size_t ModuleContext::hold_for_session(const std::string& peer) { return o_.send_road.hold_for_session(peer); }

// Runs the whole discovery before it returns: PeerEdges flushes the peer's outbox and raises
// Discovered to every module, the calling one included. A module must therefore have its own state
// in order before this call.
void ModuleContext::neighbor_discovered(const std::string& peer, std::optional<core::TransportType> hint) {
  o_.edges.neighbor_discovered(peer, hint);
}

std::vector<std::string> ModuleContext::outbox_recipients_not_in_flight() const {
  return o_.send_road.outbox_recipients_not_in_flight();
}

}  // namespace kestrane::protocol
