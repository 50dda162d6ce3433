/*
 * Gives the four connection handlers empty bodies, so a call returns at once and leaves the core
 * as it was.
 */
#include "protocol/connection_handlers.h"

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

void handle_connection_request(ProtocolCore&, const std::string&, std::string_view) {}
void handle_connection_accepted(ProtocolCore&, const std::string&, std::string_view) {}
void handle_connection_rejected(ProtocolCore&, const std::string&) {}
void handle_connection_cancelled(ProtocolCore&, const std::string&) {}

}  // namespace kestrane::protocol
