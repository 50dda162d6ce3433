#pragma once

// Inbound session confirmation: a peer's probe asks us to confirm the
// one-to-one session, its ack confirms ours.

#include <string>

namespace kestrane::protocol {

class ProtocolCore;

void handle_confirmation_probe(ProtocolCore& core, const std::string& sender);
void handle_confirmation_ack(ProtocolCore& core, const std::string& sender);

}  // namespace kestrane::protocol
