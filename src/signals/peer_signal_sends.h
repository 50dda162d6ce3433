#pragma once

// Read receipts, presence updates and typing indicators to a peer: low
// priority control messages (SignalsModule's sends, defined in
// peer_signal_sends.cpp). Receipts are acknowledged and retried like any
// message; presence and typing go once.

#include <cstddef>
#include <expected>
#include <string>

#include "protocol/module_context.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::signals {

inline constexpr std::size_t kMaxReadReceiptIds = 256;

// Every signal goes to a valid user id the host has not blocked.
std::expected<void, protocol::ProtocolError> check_signal_recipient(protocol::ModuleContext& context,
                                                                    const std::string& recipient);

}  // namespace kestrane::signals
