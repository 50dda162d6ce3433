#include "protocol/services.h"

#include "protocol/protocol_core.h"
#include "protocol/relay_admission.h"

namespace kestrane::protocol {

std::optional<OutboxEntry> SendServices::abort_media_transfer_for_message(ProtocolCore& core, const MessageId& id,
                                                                          std::string_view) {
  return core.retire_message(id);
}

void RelayServices::admit_relay_candidate(ProtocolCore& core, const core::Message& message, TransportType arrived_on,
                                          const std::optional<std::string>& transport_peer) {
  protocol::admit_relay_candidate(core, message, arrived_on, transport_peer);
}

}  // namespace kestrane::protocol
