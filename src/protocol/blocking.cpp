/*
 * Checks the host's requests to block or unblock a user and applies them to the core's peer table,
 * which holds the blocked set. Both changes parse the id first, so a malformed one is refused
 * before the table is touched. Listing copies the set and sorts the copy, leaving the table's own
 * order alone.
 */
#include "protocol/blocking.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/identifier.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

std::expected<void, ProtocolError> check_user_id(const std::string& user_id) {
  if (!core::UserId::parse(user_id))
    return std::unexpected(ProtocolError::invalid_config(fmt::format("Invalid user ID: {}", user_id)));
  return {};
}

}  // namespace

std::expected<void, ProtocolError> block_user(ProtocolCore& core, const std::string& user_id) {
  if (auto ok = check_user_id(user_id); !ok) return ok;
  if (user_id == core.local_user_id())
    return std::unexpected(ProtocolError::invalid_config("Cannot block own user ID"));
  PeerTable& peers = core.peers();
  // The limit is tested only for an id not yet blocked, so blocking someone again still succeeds
  // at 10,000 entries.
  if (!peers.is_blocked(user_id) && peers.blocked_users().size() >= kMaxBlockedUsers)
    return std::unexpected(
        ProtocolError::invalid_config(fmt::format("Blocked users limit reached ({})", kMaxBlockedUsers)));
  peers.block(user_id);
  return {};
}

std::expected<void, ProtocolError> unblock_user(ProtocolCore& core, const std::string& user_id) {
  if (auto ok = check_user_id(user_id); !ok) return ok;
  core.peers().unblock(user_id);
  return {};
}

std::vector<std::string> get_blocked_users(ProtocolCore& core) {
  const auto& set = core.peers().blocked_users();
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrane::protocol
