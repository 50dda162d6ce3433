#pragma once

// The session layer's tables read back at MLS initialisation: the
// confirmation states of the stored sessions, the key packages received
// from peers, and the both-create owner gate.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::session {

class SessionManager;
class WelcomeLifecycles;

inline constexpr std::size_t kRestoredKeyPackageCap = 1'000;
inline constexpr std::size_t kSessionTableListCap = 16'384;
inline constexpr std::int64_t kWelcomeExpiryGraceSecs = 300;
inline constexpr std::uint64_t kRestoredPeerCapabilityCap = 1'000;

// Hands a restored peer's Nostr key to the Nostr transport.
using NostrKeySink = std::function<void(const std::string& peer, const std::string& key)>;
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

// Refills the per-peer feature sets from the capability records: every
// session peer's (within the listing cap), then the others' while fewer
// than 1,000 are restored in all; the unusable and the overflow are deleted
// within the share. A listing failure is logged and restores nothing.
void restore_peer_capabilities(SessionManager& sessions, const persistence::PersistContext& ctx,
                               const std::vector<std::string>& session_peers, persistence::DeleteBudget& share,
                               const NostrKeySink& nostr_key);
// Rebuilds the Welcome lifecycle table from storage, repairing each record
// into a state the retry pass acts on (an in-flight send failed and due now,
// a lapsed expiry refreshed, a settled one unscheduled). A record written
// while the wall clock ran ahead of this run's is re-anchored first: no time
// of it lies further ahead than the longest wait that sets it (a creation
// time none), so a clock put right never leaves a Welcome waiting for years.
// Fails only on a listing failure, with the table emptied.
std::expected<void, protocol::ProtocolError> restore_welcome_lifecycles(SessionManager& sessions,
                                                                        const persistence::PersistContext& ctx,
                                                                        persistence::DeleteBudget& share);

}  // namespace kestrane::session
