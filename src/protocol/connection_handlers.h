/*
 * Declares one free function per connection event, each taking the core by reference and the
 * sender as text. The body is a view, so its bytes must outlive the call.
 */
#pragma once

// Received connection requests, acceptances, rejections and cancellations.

#include <string>
#include <string_view>

namespace kestrane::protocol {

class ProtocolCore;

void handle_connection_request(ProtocolCore& core, const std::string& sender, std::string_view body);
void handle_connection_accepted(ProtocolCore& core, const std::string& sender, std::string_view body);
void handle_connection_rejected(ProtocolCore& core, const std::string& sender);
void handle_connection_cancelled(ProtocolCore& core, const std::string& sender);

}  // namespace kestrane::protocol
