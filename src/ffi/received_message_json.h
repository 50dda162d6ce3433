#pragma once

// The JSON text receive_message hands the host: a reduced view of a received
// message, with its own member set and value forms (not the message JSON).

#include <string>

#include "core/message.h"

namespace kestrane::ffi {

// One compact object whose members come in byte-wise order of their names:
// app_id, content, content_type, forwarded_from (when forwarded), hop_count,
// id, lamport_clock, media_metadata (when present), priority (capitalised),
// recipient, sender, timestamp, ttl. The nested objects are ordered the same way.
std::string received_message_json(const core::Message& message);

}  // namespace kestrane::ffi
