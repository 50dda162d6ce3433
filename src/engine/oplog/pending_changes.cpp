/*
 * Tests a change against a version vector, and parks one that cannot apply yet under the id it
 * lacks, peer first and then counter.
 */
#include "engine/oplog/pending_changes.h"

namespace vorn {

ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change) {
  return check_change_readiness(vv, change, change.atom_len(), vv.get(change.id.peer));
}

void PendingChanges::insert(std::vector<ID>* key_log, ID missing, Change change) {
  if (key_log) key_log->push_back(missing);
  // Changes waiting for the same id share one list.
  by_peer_[missing.peer][missing.counter].push_back(PendingChange{std::move(change)});
}

std::size_t PendingChanges::change_count() const {
  std::size_t n = 0;
  for (const auto& [peer, m] : by_peer_)
    for (const auto& [c, list] : m) n += list.size();
  return n;
}

}  // namespace vorn
