#pragma once

// Blocked users, one empty record per user id under `blocked_users`.

#include <string_view>

#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::persistence {

inline constexpr std::string_view kBlockedUsersKeyType = "blocked_users";

std::expected<void, protocol::ProtocolError> persist_blocked_user(const PersistContext& ctx, std::string_view user_id);
std::expected<void, protocol::ProtocolError> clear_blocked_user(const PersistContext& ctx, std::string_view user_id);

}  // namespace kestrane::persistence
