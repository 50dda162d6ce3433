/*
 * Passes each outbox call of a module straight to the send road, keeping no state of its own, so
 * results and errors are the road's unless a method drops them. Since nothing is cached, two calls
 * in a row may answer differently once the road has moved on.
 */
#include "protocol/outbox_view.h"

#include "delivery/send_road.h"

namespace kestrane::protocol {

std::expected<bool, ProtocolError> OutboxView::send_direct_once(const core::Message& message) {
  return send_road_.send_direct_once(message);
}

std::expected<void, ProtocolError> OutboxView::hand_to_transports(const core::Message& message, std::uint32_t resend) {
  return send_road_.hand_to_transports(message, resend);
}

std::expected<void, ProtocolError> OutboxView::send_chunk_message(const core::Message& message,
                                                                  core::TransportType kind) {
  return send_road_.send_chunk_message(message, kind);
}

// A reading of the moment: each chunk sent afterwards can change it, so ask again between batches.
std::size_t OutboxView::chunk_outbox_room() const { return send_road_.chunk_outbox_room(); }

// Drops the road's result; ask outbox_holds beforehand if it matters whether the message was
// there.
void OutboxView::retire_message(const core::MessageId& id) { (void)send_road_.retire_message(id); }

void OutboxView::retire_outbox_messages(const std::string& peer, std::string_view marker) {
  send_road_.retire_outbox_messages(peer, marker);
}

// `which` runs against the road's own messages, so it should only choose and not call back into
// the outbox.
void OutboxView::give_up_outbox_messages(const std::function<bool(const core::Message&)>& which,
                                         std::string_view reason) {
  send_road_.give_up_outbox_messages(which, reason);
}

void OutboxView::flush_outbox_for_peer(const std::string& peer, std::optional<core::TransportType> kind) {
  send_road_.flush_outbox_for_peer(peer, kind);
}

std::size_t OutboxView::hold_for_session(const std::string& peer) { return send_road_.hold_for_session(peer); }

std::vector<std::string> OutboxView::outbox_recipients_not_in_flight() const {
  return send_road_.outbox_recipients_not_in_flight();
}

bool OutboxView::outbox_holds(const core::MessageId& id) const { return send_road_.outbox().contains(id); }

// The text is borrowed from the send road, not copied. Copy it before any call that may retire or
// send the message, as the view may then point at freed memory.
std::optional<std::string_view> OutboxView::queued_plaintext(const core::Message& message) const {
  return send_road_.queued_plaintext(message);
}

}  // namespace kestrane::protocol
