#pragma once

// Two facts about a peer that outlive a restart because the security policy
// rests on them: it has signed a control message with its identity key
// (encryption-capable), and it has signed the timestamp-covering form
// (control freshness proved, a ratchet never withdrawn). Both live in one
// record per peer in the secure store, with the peer's spent-reset mark.

#include <cstdint>
#include <optional>
#include <string>

#include "peers/peer_directory.h"
#include "persistence/persist_context.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::protocol {



// The peer table that holds the facts, and the stores they outlive a restart
// in (nothing is written while the secure store is absent).
struct CapabilityRecordContext {
  peers::PeerDirectory& peers;
  persistence::PersistContext persist;
};

// Marks the peer and writes its record the first time in this run; a failed
// write is retried on the peer's next verified message.
void record_encryption_capable_peer(const CapabilityRecordContext& ctx, const std::string& peer);
// The ratchet: an encryption-capable peer joins the proved set once and its
// record is rewritten; the set keeps it even when the write fails.
void record_control_freshness(const CapabilityRecordContext& ctx, const std::string& peer);
// Moves the peer's spent-reset mark; an encryption-capable peer's record
// carries it across restarts.
void record_spent_reset_mark(const CapabilityRecordContext& ctx, const std::string& peer, std::uint64_t mark);
// Reads the records back at MLS initialisation, before any control message.
void restore_encryption_capable_peers(const CapabilityRecordContext& ctx);

// Keeps the first of many failures: an empty slot takes the error's text.
void remember_first_error(std::optional<std::string>& slot, const ProtocolStateError& error);

}  // namespace kestrane::protocol
