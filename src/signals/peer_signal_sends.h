#pragma once

// Read receipts, presence updates and typing indicators to a peer: low
// priority control messages. Receipts are acknowledged and retried like any
// message; presence and typing go once.

#include <expected>
#include <string>
#include <vector>

#include "core/message_id.h"
#include "core/presence_status.h"
#include "protocol/module_context.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::signals {

inline constexpr std::size_t kMaxReadReceiptIds = 256;

// Every signal goes to a valid user id the host has not blocked.
std::expected<void, protocol::ProtocolError> check_signal_recipient(protocol::ModuleContext& context,
                                                                    const std::string& recipient);

std::expected<core::MessageId, protocol::ProtocolError> send_read_receipt(protocol::ModuleContext& context,
                                                                          const std::string& recipient,
                                                                          const std::vector<std::string>& message_ids);
std::expected<core::MessageId, protocol::ProtocolError> send_presence_update(protocol::ModuleContext& context,
                                                                             const std::string& recipient,
                                                                             core::PresenceStatus status);
std::expected<core::MessageId, protocol::ProtocolError> send_typing_indicator(protocol::ModuleContext& context,
                                                                              const std::string& recipient,
                                                                              const std::string& conversation_id,
                                                                              bool is_typing);

}  // namespace kestrane::signals
