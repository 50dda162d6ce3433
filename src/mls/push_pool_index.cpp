/*
 * Keeps the pooled packages in ordered sets, so that picking the newest or the oldest means
 * reading one end of a set. put files a package under its peer or among the unassigned, and
 * records in entries_ the exact keys it used. drop needs those recorded keys to take the package
 * out again, so the sets and entries_ must change together.
 */
#include "mls/push_pool_index.h"

#include <limits>

namespace kestrane::mls {

std::set<PushPoolIndex::AgeKey>* PushPoolIndex::age_set_of(const std::optional<std::string>& peer) {
  if (!peer) return &unassigned_;
  return &by_peer_[*peer];
}

void PushPoolIndex::put(const KeyPackageBundle& bundle) {
  if (!built_) return;
  // Dropped before the filter, so that a bundle since synced or reserved leaves the pool.
  drop(bundle.package_id);
  if (bundle.synced || bundle.reserved_for_publication) return;
  const std::uint64_t order = next_order_++;
  // Reversed so that rbegin finds the first recorded among equal times: orders 0 and 1 become max
  // and max - 1.
  AgeKey age{bundle.created_at_ms, std::numeric_limits<std::uint64_t>::max() - order, bundle.package_id};
  AgeKey handed_out{bundle.created_at_ms, order, bundle.package_id};
  age_set_of(bundle.assigned_peer)->insert(age);
  if (bundle.assigned_peer) assigned_.insert(handed_out);
  entries_.emplace(bundle.package_id, PooledPackage{bundle.assigned_peer, std::move(age), std::move(handed_out)});
}

void PushPoolIndex::drop(std::string_view package_id) {
  auto it = entries_.find(package_id);
  if (it == entries_.end()) return;
  const PooledPackage& e = it->second;
  if (e.peer) {
    assigned_.erase(e.handed_out);
    auto peer = by_peer_.find(*e.peer);
    if (peer != by_peer_.end()) {
      peer->second.erase(e.age);
      if (peer->second.empty()) by_peer_.erase(peer);
    }
  } else {
    unassigned_.erase(e.age);
  }
  entries_.erase(it);
}

std::optional<std::string> PushPoolIndex::newest_for(std::string_view peer) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end() || it->second.empty()) return std::nullopt;
  return std::get<2>(*it->second.rbegin());
}

std::optional<std::string> PushPoolIndex::newest_unassigned() const {
  if (unassigned_.empty()) return std::nullopt;
  return std::get<2>(*unassigned_.rbegin());
}

std::optional<std::string> PushPoolIndex::oldest_assigned() const {
  if (assigned_.empty()) return std::nullopt;
  return std::get<2>(*assigned_.begin());
}

}  // namespace kestrane::mls
