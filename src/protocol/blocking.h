#pragma once

// The host's list of blocked users: nothing is sent to them and nothing of
// theirs is accepted.

#include <expected>
#include <string>
#include <vector>

#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

inline constexpr std::size_t kMaxBlockedUsers = 10'000;

std::expected<void, ProtocolError> block_user(ProtocolCore& core, const std::string& user_id);
std::expected<void, ProtocolError> unblock_user(ProtocolCore& core, const std::string& user_id);
// Ascending byte order.
std::vector<std::string> get_blocked_users(ProtocolCore& core);

}  // namespace kestrane::protocol
