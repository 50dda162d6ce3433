#pragma once

// Received connection requests, acceptances, rejections and cancellations; an
// answer ends the wait for the requests sent to its sender.

#include <string>
#include <string_view>

#include "protocol/events_view.h"
#include "signals/connection_requests.h"

namespace kestrane::signals {

void handle_connection_request(protocol::EventsView& events, const std::string& sender, std::string_view body);
void handle_connection_accepted(protocol::EventsView& events, ConnectionRequests& requests,
                                const std::string& sender, std::string_view body);
void handle_connection_rejected(protocol::EventsView& events, ConnectionRequests& requests, const std::string& sender);
void handle_connection_cancelled(protocol::EventsView& events, const std::string& sender);

}  // namespace kestrane::signals
