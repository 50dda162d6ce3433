/*
 * Adds users to the block list and takes them off it, carrying each change through memory,
 * storage, queued work, the host and the other modules in that order. The directory in memory
 * decides who is blocked; storage follows it, and a storage failure is logged without undoing the
 * change. Repeating a block or an unblock succeeds without storing, events or fan-out.
 */
#include <algorithm>
#include <fmt/format.h>

#include "base/log.h"
#include "core/identifier.h"
#include "persistence/blocked_user_records.h"
#include "persistence/record_catalogue.h"
#include "protocol/peer_edges.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kBlockTarget = "kestrane::protocol::blocking";
constexpr std::string_view kUnblockResetReason = "Peer session state reset on unblock";

// The block goes through the persist gate; the unblock deletes directly.
// Nothing without a store.
std::expected<void, ProtocolError> store_block_state(const persistence::PersistContext& ctx, const std::string& user_id,
                                                     bool blocked) {
  if (!ctx.state_store) return {};
  return blocked ? persistence::persist_blocked_user(ctx, user_id) : persistence::clear_blocked_user(ctx, user_id);
}

// Run before anything else in both directions, so a malformed id reaches neither the directory nor
// the store.
std::expected<void, ProtocolError> check_user_id(const std::string& user_id) {
  // The parse error reads "Invalid user ID: " and the reason.
  auto id = core::UserId::parse(user_id);
  if (!id) return std::unexpected(ProtocolError::invalid_config(id.error().display()));
  return {};
}

}  // namespace

std::expected<void, ProtocolError> PeerEdges::block_user(const std::string& user_id) {
  if (auto r = check_user_id(user_id); !r) return r;
  if (user_id == installation_.local_user_id()) return std::unexpected(ProtocolError::invalid_config("Cannot block own user ID"));
  peers::PeerDirectory& peers = peers_;
  // A full list refuses only new entries. With 10,000 users blocked, blocking one of them again
  // still succeeds through the check below.
  if (peers.blocked_users().size() >= kMaxBlockedUsers && !peers.is_blocked(user_id))
    return std::unexpected(
        ProtocolError::invalid_config(fmt::format("Blocked users limit reached ({})", kMaxBlockedUsers)));
  if (peers.is_blocked(user_id)) {
    KLOG_DEBUG(kBlockTarget, "User already blocked", {"user_id", user_id});
    return {};
  }
  // Blocked in memory first, so the block holds for this run even when it cannot be stored.
  peers.block(user_id);
  if (auto stored = store_block_state(installation_.persist_context_with_secure_store(), user_id, true); !stored)
    KLOG_WARN(persistence::kStorageLogTarget, "Failed to persist blocked user", {"user_id", user_id},
              {"error", stored.error().display()});
  // Messages of this user still waiting for decryption are thrown away, or they could be processed
  // after the block.
  if (const std::size_t purged = inbound_.purge_pending_decrypt_for_peer(user_id))
    KLOG_DEBUG(kBlockTarget, "Discarded pending decryption queue for blocked user", {"user_id", user_id},
               {"count", std::to_string(purged)});
  KLOG_INFO(kBlockTarget, "User blocked", {"user_id", user_id});
  events_.emit(event::UserBlocked{user_id});
  // Comes last, so modules that react to the edge already find the user blocked and the queue
  // emptied.
  fan_out(PeerEdge::Blocked, user_id);
  return {};
}

// Undoes the block and also clears what was kept for the peer: the Nostr key, messages waiting for
// a session and messages waiting for decryption. None of it may carry over into the exchange that
// starts afresh.
std::expected<void, ProtocolError> PeerEdges::unblock_user(const std::string& user_id) {
  if (auto r = check_user_id(user_id); !r) return r;
  peers::PeerDirectory& peers = peers_;
  if (!peers.is_blocked(user_id)) {
    KLOG_DEBUG(kBlockTarget, "User was not blocked", {"user_id", user_id});
    return {};
  }
  peers.unblock(user_id);
  if (auto removed = store_block_state(installation_.persist_context_with_secure_store(), user_id, false); !removed)
    KLOG_WARN(persistence::kStorageLogTarget, "Failed to delete blocked user from storage", {"user_id", user_id},
              {"error", removed.error().display()});
  transports_.forget_nostr_peer_key(user_id);
  // Outgoing messages held for a session are dropped with a reason instead of being sent under the
  // new one.
  if (send_road_.pending_sessions().drop(user_id, kUnblockResetReason) > 0)
    KLOG_DEBUG(kBlockTarget, "Cleared pending encrypted messages for unblocked user", {"user_id", user_id});
  if (const std::size_t purged = inbound_.purge_pending_decrypt_for_peer(user_id))
    KLOG_DEBUG(kBlockTarget, "Drained pending decryption queue for unblocked user", {"user_id", user_id},
               {"count", std::to_string(purged)});
  // Whatever the peer's session state was, it starts over with a fresh
  // key-package exchange (the sessions module, first to hear the Unblocked
  // edge below); its inbound transfers end in the file-transfer module.
  KLOG_INFO(kBlockTarget, "User unblocked", {"user_id", user_id});
  events_.emit(event::UserUnblocked{user_id});
  // The clean-up above must be finished by now, since the modules start the new session from this
  // edge.
  fan_out(PeerEdge::Unblocked, user_id);
  return {};
}

std::vector<std::string> PeerEdges::blocked_users() const {
  const auto& set = peers_.blocked_users();
  std::vector<std::string> out(set.begin(), set.end());
  // Sorted by id so that the host gets the same order for the same set, whatever order the
  // directory keeps.
  std::stable_sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrane::protocol
