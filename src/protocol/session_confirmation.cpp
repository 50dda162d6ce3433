#include "protocol/session_confirmation.h"

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

void handle_confirmation_probe(ProtocolCore&, const std::string&) {}
void handle_confirmation_ack(ProtocolCore&, const std::string&) {}

}  // namespace kestrane::protocol
