#pragma once

// The session layer's tables read back at MLS initialisation: the
// confirmation states of the stored sessions, the key packages received
// from peers, and the both-create owner gate.

#include <expected>
#include <string>
#include <vector>

#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::session {

class SessionManager;

inline constexpr std::size_t kRestoredKeyPackageCap = 1'000;
inline constexpr std::size_t kSessionTableListCap = 16'384;
inline constexpr const char* kBootstrapSource = "initialize_mls_missing_state_migration";

// Rebuilds the confirmed set from `session_peers` (the MLS store's sessions):
// a stored "Confirmed" confirms, a missing or undecodable state is written
// anew as Pending, an unreadable one leaves the session unconfirmed.
void restore_session_states(SessionManager& sessions, const persistence::PersistContext& ctx,
                            const std::vector<std::string>& session_peers, persistence::DeleteBudget& share);
// Key packages of peers without a session, at most 1,000 kept; the
// overflow is deleted within the share. Fails only on a listing failure.
std::expected<void, protocol::ProtocolError> restore_peer_key_packages(SessionManager& sessions,
                                                                       const persistence::PersistContext& ctx,
                                                                       const std::vector<std::string>& session_peers,
                                                                       persistence::DeleteBudget& share);

}  // namespace kestrane::session
