#pragma once

// The one place where received content is recognised as protocol-internal
// (ProtocolCore::dispatch_control_message, defined in control_dispatch.cpp):
// marked content passes admission, then goes to the owner of its marker.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/message.h"
#include "protocol/dispatch_outcome.h"

namespace kestrane::protocol {

inline constexpr const char* kDispatchTarget = "kestrane::protocol::message_dispatch";
// The transport code the pending-decryption drain passes.
inline constexpr std::uint8_t kNoTransportCode = 255;

// "sync_denied", "not_found" or "error" for a relay's group error text.
std::string_view relay_group_error_code(std::string_view error);
// At most 200 bytes, cut on a character boundary, marked when cut.
std::string truncate_for_log(std::string_view text);

}  // namespace kestrane::protocol
