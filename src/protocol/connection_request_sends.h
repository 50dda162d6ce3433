/*
 * Declares the four sends of a connection handshake: one side requests or cancels, the other
 * accepts or rejects. Each takes the core by reference and returns the message id or a
 * ProtocolError, so a failure comes back as a value the caller has to check. The key package and
 * the initial message are optional.
 */
#pragma once

// Connection requests to a peer and the answers to one: high priority
// control messages, acknowledged and retried like any message.

#include <expected>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/message_id.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

// Counted in bytes, not characters: 4,096 bytes hold 4,096 ASCII letters but only 1,024 four-byte
// UTF-8 characters.
inline constexpr std::size_t kMaxInitialMessageBytes = 4'096;

std::expected<core::MessageId, ProtocolError> send_connection_request(ProtocolCore& core, const std::string& recipient,
                                                                      const std::string& sender_name,
                                                                      const std::optional<base::Bytes>& key_package,
                                                                      const std::optional<std::string>& initial_message);
std::expected<core::MessageId, ProtocolError> accept_connection_request(ProtocolCore& core, const std::string& requester,
                                                                        const std::string& accepted_by_name,
                                                                        const std::optional<base::Bytes>& key_package);
std::expected<core::MessageId, ProtocolError> cancel_connection_request(ProtocolCore& core, const std::string& recipient);
std::expected<core::MessageId, ProtocolError> reject_connection_request(ProtocolCore& core, const std::string& requester);

}  // namespace kestrane::protocol
