/*
 * Stores, loads and clears one peer's session state. A write turns the enum into a quoted name and
 * hands it to the persist gate; a load goes through the read gate and turns the name back into the
 * enum by its position in one shared table. A missing store is an error for a write, but reads as
 * no state and makes clearing do nothing. Store and parse errors come back as internal protocol
 * errors that name the peer.
 */
#include "persistence/session_state_record.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/log.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"

namespace kestrane::persistence {
namespace {

// The order must match the enumerator values, since writing and reading both go by position: index
// 1 is Confirmed.
constexpr std::string_view kStateNames[] = {"Pending", "Confirmed"};

}  // namespace

std::string session_state_json(SessionState state) {
  return "\"" + std::string(kStateNames[static_cast<std::size_t>(state)]) + "\"";
}

base::json::Result<SessionState> read_session_state(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<SessionState> {
    auto index = r.read_unit_variant(kStateNames);
    if (!index) return std::unexpected(index.error());
    return static_cast<SessionState>(*index);
  });
}

std::expected<void, protocol::ProtocolError> persist_session_state(const PersistContext& ctx, std::string_view peer,
                                                                   SessionState state, std::string_view source_event) {
  if (!ctx.state_store) return std::unexpected(protocol::ProtocolError::mls_not_initialized());
  const std::string value = session_state_json(state);
  auto stored = persist_protocol_state_record(ctx, *ctx.state_store, kSessionStatesKeyType, peer, base::as_bytes(value));
  if (!stored)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to persist session state for {}: {}", peer, stored.error().display())));
  // Reached only once the record was stored, so a failed write never logs a confirmation.
  if (state == SessionState::Confirmed)
    KLOG_INFO(kStorageLogTarget, "confirmation_persisted", {"session_or_group_id", std::string(peer)},
              {"source_event", std::string(source_event)});
  return {};
}

std::expected<std::optional<SessionState>, protocol::ProtocolError> load_session_state(const PersistContext& ctx,
                                                                                       std::string_view peer) {
  if (!ctx.state_store) return std::optional<SessionState>{};
  // No delete budget is passed, so a deletion made on this read does not count against a launch
  // share.
  auto read = load_protocol_state_record(ctx, *ctx.state_store, kSessionStatesKeyType, peer, nullptr);
  if (!read)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to load session state for {}: {}", peer, read.error().display())));
  const auto* found = std::get_if<ReadFound>(&*read);
  // Absent, dropped and skipped records all come back as no state; a caller cannot tell them
  // apart.
  if (!found) return std::optional<SessionState>{};
  auto state = read_session_state(base::as_chars(found->value));
  if (!state)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to deserialize session state for {}: {}", peer, state.error().display())));
  return std::optional<SessionState>{*state};
}

std::expected<void, protocol::ProtocolError> clear_session_state(protocol::ProtocolStateStorageProvider* store,
                                                                 std::string_view peer) {
  if (!store) return {};
  if (auto removed = store->remove(kSessionStatesKeyType, peer); !removed)
    return std::unexpected(protocol::ProtocolError::internal(
        fmt::format("Failed to clear session state for {}: {}", peer, removed.error().display())));
  return {};
}

}  // namespace kestrane::persistence
