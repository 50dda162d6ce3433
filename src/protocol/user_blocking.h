#pragma once

// The host blocks and unblocks users; an unblocked peer starts afresh.

#include <expected>
#include <string>
#include <vector>

#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr std::size_t kMaxBlockedUsers = 10'000;

std::expected<void, ProtocolError> block_user(ProtocolCore& core, const std::string& user_id);
std::expected<void, ProtocolError> unblock_user(ProtocolCore& core, const std::string& user_id);
// Ascending by bytes.
std::vector<std::string> get_blocked_users(const ProtocolCore& core);

}  // namespace kestrane::protocol
