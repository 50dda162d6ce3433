#pragma once

// Presence updates, typing indicators and read receipts from peers.

#include <string>
#include <string_view>

namespace kestrane::protocol {

class ProtocolCore;

void handle_presence(ProtocolCore& core, const std::string& sender, std::string_view body);
void handle_typing_indicator(ProtocolCore& core, const std::string& sender, std::string_view body);
void handle_read_receipt(ProtocolCore& core, const std::string& sender, std::string_view body);

}  // namespace kestrane::protocol
