#pragma once

// The per-peer confirmation state of a one-to-one session, kept under
// `session_states` / peer id as a JSON string ("Pending" or "Confirmed").

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/json_error.h"

#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::persistence {

enum class SessionState : std::uint8_t { Pending = 0, Confirmed = 1 };

inline constexpr std::string_view kSessionStatesKeyType = "session_states";

std::string session_state_json(SessionState state);
// The JSON string form, or an object whose one member is the state with null.
base::json::Result<SessionState> read_session_state(std::string_view text);

std::expected<void, protocol::ProtocolError> persist_session_state(const PersistContext& ctx, std::string_view peer,
                                                                   SessionState state, std::string_view source_event);
std::expected<std::optional<SessionState>, protocol::ProtocolError> load_session_state(const PersistContext& ctx,
                                                                                       std::string_view peer);
std::expected<void, protocol::ProtocolError> clear_session_state(protocol::ProtocolStateStorageProvider* store,
                                                                 std::string_view peer);

}  // namespace kestrane::persistence
