#pragma once

// Presence updates, typing indicators and read receipts from peers.

#include <string>
#include <string_view>

#include "protocol/module_context.h"

namespace kestrane::signals {

void handle_presence(protocol::ModuleContext& context, const std::string& sender, std::string_view body);
void handle_typing_indicator(protocol::ModuleContext& context, const std::string& sender, std::string_view body);
void handle_read_receipt(protocol::ModuleContext& context, const std::string& sender, std::string_view body);

}  // namespace kestrane::signals
