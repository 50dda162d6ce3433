#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_id.h"
#include "core/message_priority.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::services {

// What mesh services need of the node they run on: who it is, whom it
// knows, a way to send control messages and a way to raise events.
// Called with the node held for exclusive use.
class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
  virtual const std::string& local_user_id() const = 0;
  // The ids of the known peers, in the table's order.
  virtual std::vector<std::string> known_peers() const = 0;
  // The recipient check of every send: "Invalid argument" with the id's fault.
  virtual std::expected<void, protocol::ProtocolError> check_recipient(std::string_view recipient) const = 0;
  // A protocol-internal control message, signed (never sealed): its sender is
  // authenticated to the receiver, but relays can read it.
  virtual std::expected<core::MessageId, protocol::ProtocolError> send_internal(const std::string& recipient,
                                                                               std::string content,
                                                                               core::MessagePriority priority) = 0;
  // Raised after the sends of the same received message.
  virtual void emit(protocol::ProtocolEvent event) = 0;
};

}  // namespace kestrane::services
