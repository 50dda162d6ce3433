/*
 * Accepts presence, typing and read-receipt signals and does nothing with them; the handlers leave
 * their arguments untouched.
 */
#include "protocol/peer_signals.h"

#include "protocol/protocol_core.h"

namespace kestrane::protocol {

void handle_presence(ProtocolCore&, const std::string&, std::string_view) {}
void handle_typing_indicator(ProtocolCore&, const std::string&, std::string_view) {}
void handle_read_receipt(ProtocolCore&, const std::string&, std::string_view) {}

}  // namespace kestrane::protocol
