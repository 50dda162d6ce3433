#pragma once

// The owner tokens that the live batch queues of this process hold. Taken
// after a queue lock and held across the provider calls of one guarded
// record write or one claim decision, so record writes of all queues in the
// process run one at a time.

#include <vector>

#include "base/sync.h"
#include "base/uuid.h"

namespace kestrane::telemetry {

using OwnerToken = base::Uuid;
using LiveQueueOwners = std::vector<OwnerToken>;

base::Mutex<LiveQueueOwners>& live_queue_owners();

// Drops every entry equal to `token`, keeping the order of the others.
void remove_live_owner(LiveQueueOwners& owners, const OwnerToken& token);
bool holds_live_owner(const LiveQueueOwners& owners, const OwnerToken& token);

}  // namespace kestrane::telemetry
