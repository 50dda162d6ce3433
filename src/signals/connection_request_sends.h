#pragma once

// Connection requests to a peer and the answers to one: high priority
// control messages, acknowledged and retried like any message. A request
// sent is remembered until it is answered or given up.

#include <expected>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/message_id.h"
#include "protocol/module_context.h"
#include "protocol_api/error/protocol_error.h"
#include "signals/connection_requests.h"

namespace kestrane::signals {

inline constexpr std::size_t kMaxInitialMessageBytes = 4'096;

std::expected<core::MessageId, protocol::ProtocolError> send_connection_request(
    protocol::ModuleContext& context, ConnectionRequests& requests, const std::string& recipient,
    const std::string& sender_name, const std::optional<base::Bytes>& key_package,
    const std::optional<std::string>& initial_message);
std::expected<core::MessageId, protocol::ProtocolError> accept_connection_request(
    protocol::ModuleContext& context, const std::string& requester, const std::string& accepted_by_name,
    const std::optional<base::Bytes>& key_package);
std::expected<core::MessageId, protocol::ProtocolError> cancel_connection_request(protocol::ModuleContext& context,
                                                                                  const std::string& recipient);
std::expected<core::MessageId, protocol::ProtocolError> reject_connection_request(protocol::ModuleContext& context,
                                                                                  const std::string& requester);

}  // namespace kestrane::signals
