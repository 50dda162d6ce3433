#include "engine/oplog/pending_changes.h"

namespace vorn {

ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change) {
  return check_change_readiness(vv, change, change.atom_len());
}

ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change, std::size_t len) {
  Counter c = change.id.counter;
  std::int64_t e = static_cast<std::int64_t>(c) + static_cast<std::int64_t>(len);
  Counter k = vv.get(change.id.peer);
  if (k >= e) return {ChangeReadiness::Kind::AlreadyApplied, {}};
  if (k < c) return {ChangeReadiness::Kind::Pending, ID{change.id.peer, c - 1}};
  ChangeReadiness out{ChangeReadiness::Kind::CanApplyDirectly, {}};
  change.deps.for_each([&](ID dep) {
    if (out.kind != ChangeReadiness::Kind::CanApplyDirectly) return;
    if (static_cast<std::int64_t>(vv.get(dep.peer)) - 1 < dep.counter) out = {ChangeReadiness::Kind::Pending, dep};
  });
  return out;
}

void PendingChanges::insert(std::vector<ID>* key_log, ID missing, Change change) {
  if (key_log) key_log->push_back(missing);
  by_peer_[missing.peer][missing.counter].push_back(PendingChange{std::move(change)});
}

std::size_t PendingChanges::change_count() const {
  std::size_t n = 0;
  for (const auto& [peer, m] : by_peer_)
    for (const auto& [c, list] : m) n += list.size();
  return n;
}

}  // namespace vorn
