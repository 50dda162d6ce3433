#pragma once

// The host's list of blocked users: nothing is sent to them and nothing of
// theirs is accepted.

#include <expected>
#include <string>
#include <vector>

#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

inline constexpr std::size_t kMaxBlockedUsers = 10'000;

// Blocking and unblocking are the core's (ProtocolCore::block_user and its siblings).

}  // namespace kestrane::protocol
