#pragma once

// Forwarding a received (or sent) message to another user: a new message with
// the same content, kind and media description, carrying a forwarding record
// that names the first sender of the chain.

#include <expected>
#include <optional>
#include <string>

#include "core/message.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

class ModuleContext;

inline constexpr std::uint32_t kMaxForwardCount = 100;

std::expected<MessageId, ProtocolError> forward_message(ModuleContext& ctx, const core::Message& source,
                                                        const std::string& recipient,
                                                        std::optional<core::MessagePriority> priority);

}  // namespace kestrane::protocol
