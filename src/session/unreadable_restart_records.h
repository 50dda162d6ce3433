#pragma once

// The spacing of a pair's starts (unreadable_peers.h), kept under
// `session_restarts` / peer id as {"starts":n,"next_start_ms":t}: a
// restart of this device must not let the pair start again sooner.

#include <expected>
#include <optional>
#include <string_view>

#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "session/unreadable_peers.h"

namespace kestrane::session {

inline constexpr std::string_view kSessionRestartsKeyType = "session_restarts";

// What disk holds of the peer's starts: none when nothing is stored (or
// what is stored cannot be read, which is logged); an error when the store
// cannot be read.
std::expected<std::optional<RestartSpacing>, protocol::ProtocolError> load_restart_spacing(
    const persistence::PersistContext& ctx, std::string_view peer);
std::expected<void, protocol::ProtocolError> persist_restart_spacing(const persistence::PersistContext& ctx,
                                                                     std::string_view peer,
                                                                     const RestartSpacing& spacing);

}  // namespace kestrane::session
