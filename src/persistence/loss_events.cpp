/*
 * Chooses the event that tells the host of lost queued work: a failed message where the record key
 * parses as a message id, a diagnostic where it does not.
 */
#include "persistence/loss_events.h"

#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"

namespace kestrane::persistence {

protocol::ProtocolEvent pending_entry_loss_event(std::string_view key_id, std::string_view reason) {
  // The retry count is 0 because only the key is at hand here, not the record's attempt count.
  if (auto id = core::parse_message_id(key_id))
    return protocol::event::MessageFailed{core::display_message_id(*id), std::string(reason), 0};
  return protocol::event::ConvergenceDiag{std::string(kPendingStateLostStage), std::string(key_id),
                                          std::string(reason) + ", and its message id could not be recovered from the record key"};
}

std::optional<protocol::ProtocolEvent> legacy_oversize_loss_event(std::string_view key_type, std::string_view key_id) {
  // These records hold a whole queue under a recipient, so there is no single message id to fail.
  if (key_type == "pending_messages")
    return protocol::event::ConvergenceDiag{
        std::string(kPendingStateLostStage), std::string(key_id),
        "Messages queued before the storage split exceeded the protocol-state record limit and could not be migrated"};
  if (key_type == "outbox")
    return pending_entry_loss_event(key_id, "Outbox entry from a previous version was too large to migrate");
  return std::nullopt;
}

}  // namespace kestrane::persistence
