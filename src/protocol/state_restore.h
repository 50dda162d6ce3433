#pragma once

// The restore of durable protocol state at MLS initialisation: every family
// read back into its owner, in a fixed order, within the launch's delete
// budget.

#include <cstdint>
#include <expected>

#include "persistence/persist_context.h"
#include "persistence/read_gate.h"
#include "protocol/restore_limits.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

inline constexpr std::uint64_t kLaunchPoolDeletions = 512;

// The delete pools of one launch: A pending messages; B pending
// decryptions, custody, the seen set; C the per-peer families; D the outbox;
// then one the registered modules share, in registration order.
struct LaunchDeletePools {
  std::uint64_t a = kLaunchPoolDeletions;
  std::uint64_t b = kLaunchPoolDeletions;
  std::uint64_t c = kLaunchPoolDeletions;
  std::uint64_t d = kLaunchPoolDeletions;
  std::uint64_t modules = kLaunchPoolDeletions;
  // Pool C's consumers still to take their share.
  std::uint64_t c_consumers = 5;
};

inline constexpr std::uint64_t kPoolCReserve = 64;

// The next pool C consumer's share: what is left, less 64 for each consumer
// after it.
persistence::DeleteBudget take_pool_c_share(LaunchDeletePools& pools);

// ProtocolCore::restore_protocol_state (defined in state_restore.cpp) runs
// the restore; it fails only where losing the family silently would be worse
// than refusing to start: a listing failure of blocked users or the outbox,
// the sessions not listable.

}  // namespace kestrane::protocol
