/*
 * Keeps the recent epoch keys of each group in a small list behind one mutex, where position
 * decides what is evicted. Keeping a key moves its group to the end, and the group at the front is
 * dropped once the bound is passed. Lookups leave the order alone, so reading a key does not
 * lengthen its group's stay.
 */
#include "mls/group_frame_keys.h"

#include <algorithm>

namespace kestrane::mls {

void GroupFrameKeys::keep(std::string_view group_id, std::uint64_t epoch, crypto::SecretBytes key) {
  auto groups = base::lock_or_recover(groups_);
  auto it = std::find_if(groups->begin(), groups->end(), [&](const Group& g) { return g.group_id == group_id; });
  Group group{std::string(group_id), {}};
  if (it != groups->end()) {
    group = std::move(*it);
    groups->erase(it);
  }
  if (std::none_of(group.epochs.begin(), group.epochs.end(), [&](const EpochKey& k) { return k.epoch == epoch; })) {
    group.epochs.push_back(EpochKey{epoch, std::move(key)});
    std::sort(group.epochs.begin(), group.epochs.end(),
              [](const EpochKey& a, const EpochKey& b) { return a.epoch < b.epoch; });
    // The list is sorted, so the front is the lowest epoch: with 3, 4, 5 and 6 held, keeping 7
    // drops 3, while keeping 2 drops 2 itself at once.
    if (group.epochs.size() > kEpochsPerGroup) group.epochs.erase(group.epochs.begin());
  }
  groups->push_back(std::move(group));
  if (groups->size() > kGroups) groups->erase(groups->begin());
}

std::optional<crypto::SecretBytes> GroupFrameKeys::find(std::string_view group_id, std::uint64_t epoch) {
  auto groups = base::lock_or_recover(groups_);
  for (const Group& g : *groups) {
    if (g.group_id != group_id) continue;
    for (const EpochKey& k : g.epochs)
      if (k.epoch == epoch) return k.key;
  }
  return std::nullopt;
}

bool GroupFrameKeys::holds(std::string_view group_id, std::uint64_t epoch) {
  auto groups = base::lock_or_recover(groups_);
  for (const Group& g : *groups)
    if (g.group_id == group_id)
      return std::any_of(g.epochs.begin(), g.epochs.end(), [&](const EpochKey& k) { return k.epoch == epoch; });
  return false;
}

void GroupFrameKeys::forget(std::string_view group_id) {
  auto groups = base::lock_or_recover(groups_);
  std::erase_if(*groups, [&](const Group& g) { return g.group_id == group_id; });
}

}  // namespace kestrane::mls
