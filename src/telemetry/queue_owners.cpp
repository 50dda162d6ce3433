/*
 * Keeps one process-wide list of owner tokens behind a mutex, built on first use and searched
 * linearly by callers already holding the lock.
 */
#include "telemetry/queue_owners.h"

#include <algorithm>

namespace kestrane::telemetry {

base::Mutex<LiveQueueOwners>& live_queue_owners() {
  static base::Mutex<LiveQueueOwners> owners;
  return owners;
}

void remove_live_owner(LiveQueueOwners& owners, const OwnerToken& token) { std::erase(owners, token); }

bool holds_live_owner(const LiveQueueOwners& owners, const OwnerToken& token) {
  return std::find(owners.begin(), owners.end(), token) != owners.end();
}

}  // namespace kestrane::telemetry
