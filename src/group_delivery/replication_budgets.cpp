/*
 * Keeps one counter of directed frames per group, tied to the epoch it was counted in;
 * note_group_send updates it and spent only reads it.
 */
#include "group_delivery/replication_budgets.h"

#include <limits>

namespace kestrane::group_delivery {

std::uint32_t ReplicationBudgets::note_group_send(const std::string& group_id, std::uint64_t epoch,
                                                  bool whole_roster) {
  auto [it, created] = replication_budgets_.try_emplace(group_id, ReplicationBudget{epoch, 0});
  ReplicationBudget& b = it->second;
  // An existing entry from another epoch restarts at zero before this send is counted.
  if (!created && b.epoch != epoch) b = ReplicationBudget{epoch, 0};
  if (whole_roster)
    b.directed_frames = 0;
  else if (b.directed_frames < std::numeric_limits<std::uint32_t>::max())
    ++b.directed_frames;
  return b.directed_frames;
}

bool ReplicationBudgets::spent(const std::string& group_id, std::uint64_t epoch) const {
  const ReplicationBudget* b = find(group_id);
  if (b == nullptr) return true;
  // The stored count belongs to another epoch, so it does not limit this one. Within the same
  // epoch, 255 still passes and 256 is spent.
  if (b->epoch != epoch) return false;
  return b->directed_frames >= kDirectedFrameBudget;
}

const ReplicationBudget* ReplicationBudgets::find(const std::string& group_id) const {
  auto it = replication_budgets_.find(group_id);
  return it == replication_budgets_.end() ? nullptr : &it->second;
}

}  // namespace kestrane::group_delivery
