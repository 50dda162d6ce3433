#include "protocol/services.h"

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

std::optional<OutboxEntry> SendServices::abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                          std::string_view) {
  return core.retire_message(id);
}

}  // namespace kestrane::protocol
