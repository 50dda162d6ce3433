/*
 * Writes and removes the blocked-user records in the state store. Both calls report a missing
 * store as mls_not_initialized, and a storage failure as an internal error carrying its text.
 */
#include "persistence/blocked_user_records.h"

#include "persistence/persist_gate.h"

namespace kestrane::persistence {

std::expected<void, protocol::ProtocolError> persist_blocked_user(const PersistContext& ctx, std::string_view user_id) {
  if (!ctx.state_store) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  // The value is empty because the key alone, the user id, says that the user is blocked.
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kBlockedUsersKeyType, user_id, {});
  if (!stored) return std::unexpected(protocol::ProtocolError::internal(stored.error().display()));
  return {};
}

std::expected<void, protocol::ProtocolError> clear_blocked_user(const PersistContext& ctx, std::string_view user_id) {
  if (!ctx.state_store) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  auto removed = ctx.state_store->remove(kBlockedUsersKeyType, user_id);
  if (!removed) return std::unexpected(protocol::ProtocolError::internal(removed.error().display()));
  return {};
}

}  // namespace kestrane::persistence
