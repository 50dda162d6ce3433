#pragma once

// Presence updates, typing indicators and read receipts from peers.

#include <string>
#include <string_view>

#include "protocol/events_view.h"

namespace kestrane::signals {

void handle_presence(protocol::EventsView& events, const std::string& sender, std::string_view body);
void handle_typing_indicator(protocol::EventsView& events, const std::string& sender, std::string_view body);
void handle_read_receipt(protocol::EventsView& events, const std::string& sender, std::string_view body);

}  // namespace kestrane::signals
