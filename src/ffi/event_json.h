#pragma once

// The JSON text of a protocol event as the host receives it: one compact
// object, "type" first, then the event's members in their declared order.

#include <string>

#include "ffi/host_text.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::ffi {

// Appends the event's text to `out`.
void serialize_event_json(const protocol::ProtocolEvent& event, std::string& out);

// The event's text in a new string that starts with room for 512 bytes.
std::string event_to_json(const protocol::ProtocolEvent& event);
// The same text, written once where the host's buffer takes it.
HostText event_to_host_text(const protocol::ProtocolEvent& event);

// The shortest decimal text that reads back as the same 32-bit float, with a
// fraction kept on integral values ("1.0"); null when not finite.
std::string format_f32(float v);

}  // namespace kestrane::ffi
