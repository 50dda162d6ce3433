// What the session layer sends outside the send road, and its use of the
// queue of messages waiting for their sessions.

#include "core/message_id.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

std::expected<bool, ProtocolError> ProtocolCore::send_direct_once(const core::Message& message) {
  const std::string id = core::display_message_id(message.id);
  if (dedup_->contains(id)) return false;
  dedup_->check_and_record_outbound(id);
  // The carrier of this send, or of the one before when the registry names none.
  const std::optional<TransportType> before = transports_.last_transport();
  auto sent = sender_->send(message);
  std::optional<TransportType> kind = transports_.last_transport();
  if (!kind) kind = before;
  if (!sent) {
    (void)defer_after_send_error(message, kind);
    return std::unexpected(std::move(sent.error()));
  }
  if (auto handed = hand_unreachable_to_neighbors(message, kind); !handed) return std::unexpected(handed.error());
  return true;
}

std::expected<void, ProtocolError> ProtocolCore::hand_to_transports(const core::Message& message) {
  return sender_->send(message);
}

std::expected<MessageId, ProtocolError> ProtocolCore::queue_for_session(std::string_view recipient,
                                                                        core::PendingMessage message,
                                                                        std::string_view source) {
  return send_road_.pending_sessions().queue(recipient, std::move(message), source);
}

void ProtocolCore::fail_session_queue_on_welcome_exhausted(std::string_view recipient) {
  send_road_.pending_sessions().report_welcome_retry_exhausted(recipient);
}

std::vector<std::string> ProtocolCore::recipients_awaiting_session() const {
  std::vector<std::string> waiting;
  for (const auto& [recipient, list] : send_road_.pending_sessions().lists())
    if (!list.empty()) waiting.push_back(recipient);
  return waiting;
}

}  // namespace kestrane::protocol
