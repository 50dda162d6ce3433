/*
 * Keeps suspected forks in a map by group id, making room by detection time before each write at
 * the cap.
 */
#include "groups/epoch_forks.h"

namespace kestrane::groups {

void EpochForks::record(const std::string& group_id, std::optional<std::uint64_t> local_epoch, MonoNs now) {
  if (records_.size() >= kMaxRecords) {
    auto oldest = records_.begin();
    // The strict comparison means that, on equal times, the group id that sorts first goes.
    for (auto it = records_.begin(); it != records_.end(); ++it)
      if (it->second.detected_at < oldest->second.detected_at) oldest = it;
    records_.erase(oldest);
  }
  records_.insert_or_assign(group_id, EpochForkRecord{local_epoch, group_id, now, false});
}

// The pointer stays valid until that record is erased.
EpochForkRecord* EpochForks::find(const std::string& group_id) {
  auto it = records_.find(group_id);
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace kestrane::groups
