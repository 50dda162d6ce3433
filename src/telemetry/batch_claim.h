#pragma once

// Claiming a protocol-state store for a batch queue, taking over the batches
// an earlier run left there, and giving the store up again. All three run
// under the pipe's queue lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"
#include "telemetry/batch_queue.h"

namespace kestrane::telemetry {

// What the pipe hands in: the store (none detaches the queue) and the key
// that seals the queue's records there.
struct BatchQueueClaim {
  std::shared_ptr<protocol::ProtocolStateStorageProvider> provider;
  protocol::RecordKey record_key{};
};

enum class ClaimOutcome : std::uint8_t {
  Claimed = 0,          // used up: attached to the claim's store, or detached for a claim without one
  OwnedByLivePipe = 1,  // another live queue of this process owns the store; claim handed back
  RetryLater = 2,       // the owner record could not be read or written; claim handed back
};

struct ClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Claimed;
  std::optional<BatchQueueClaim> handed_back;  // for OwnedByLivePipe and RetryLater
};

ClaimResult claim_batch_queue(BatchQueue& queue, BatchQueueClaim claim);

// Persists the index, gives up the owner token and detaches the store. The
// owner record stays: the next claim finds a token no live queue holds.
void release_batch_queue(BatchQueue& queue);

inline constexpr std::string_view kOwnerRecordNotSealed = "the owner record could not be sealed";

// Seals the token under the owner record's address and stores it.
std::expected<void, std::string> write_queue_owner_record(protocol::ProtocolStateStorageProvider& provider,
                                                          const protocol::RecordKey& record_key,
                                                          const OwnerToken& token, base::Env& env);

// Replaces the queue's batches with those stored under the attached store's
// index, discarding what cannot be read, and deletes every record it does
// not take. Without a store it does nothing.
void load_telemetry_batches(BatchQueue& queue);

}  // namespace kestrane::telemetry
