#pragma once

// The event a received message raises, built one way whether it arrived now
// or waited for its session.

#include <cstdint>
#include <string>

#include "protocol_api/event/message_events.h"

namespace kestrane::core {
struct Message;
}

namespace kestrane::protocol::event {

MessageReceived message_received_from(const core::Message& m, std::string transport, std::int64_t timestamp_ms,
                                      bool encrypted);
// The same, the content and rich parts moved out of `m`.
MessageReceived message_received_from(core::Message&& m, std::string transport, std::int64_t timestamp_ms,
                                      bool encrypted);

}  // namespace kestrane::protocol::event
