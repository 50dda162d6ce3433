/*
 * Works through recorded epoch forks in two passes that share the `EpochForks` store: one tries a
 * key update, the other drops old records. The first pass gathers the due records, drops those the
 * group has moved past, and lets the elected leader send a commit through the port's callbacks.
 * `resolution_attempted` keeps a record from being tried again on later passes, except when MLS
 * was unavailable. Records that stay marked wait for the purge.
 */
#include "groups/epoch_fork_resolution.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "groups/group_control_payloads.h"

namespace kestrane::groups {

void resolve_epoch_forks(EpochForks& forks, MonoNs now, const ForkResolutionPort& port) {
  // Due records are copied out first because the loop below erases from `forks`, which would
  // invalidate an iterator over its map. The copy also keeps `group_id` valid after the erase.
  std::vector<EpochForkRecord> due;
  for (const auto& [group_id, record] : forks.records())
    if (!record.resolution_attempted && elapsed_ns(now, record.detected_at) > kForkResolutionDelayNs)
      due.push_back(record);
  for (const EpochForkRecord& record : due) {
    const std::string& group_id = record.group_id;
    if (record.local_epoch) {
      // Detected at epoch 7 and now at 8, the record is dropped; still at 7, the pass goes on. It
      // also goes on when either epoch could not be read.
      if (auto current = port.current_epoch(group_id); current && *current > *record.local_epoch) {
        KLOG_DEBUG(kGroupMeshTarget, "Epoch fork auto-cancelled: epoch advanced since detection", {"group_id", group_id},
                   {"detected_epoch", std::to_string(*record.local_epoch)}, {"current_epoch", std::to_string(*current)});
        forks.erase(group_id);
        continue;
      }
    }
    const Roster roster = port.roster(group_id).value_or(Roster{});
    // Sorting a copy makes the choice independent of roster order, so members holding the same
    // roster pick the same leader without exchanging messages. An empty roster elects nobody.
    Roster sorted = roster;
    std::sort(sorted.begin(), sorted.end());
    const bool leader = !sorted.empty() && sorted.front() == port.local_user_id;
    EpochForkRecord* stored = forks.find(group_id);
    if (stored == nullptr) continue;
    // Set on the stored record, since `record` is just a copy, and before the leader test, so that
    // other members do not elect again on each pass.
    stored->resolution_attempted = true;
    if (!leader) continue;
    KLOG_INFO(kGroupMeshTarget, "Attempting epoch fork resolution as elected leader", {"group_id", group_id},
              {"local_epoch", record.local_epoch ? std::to_string(*record.local_epoch) : std::string("none")});
    if (!port.mls_available()) {
      KLOG_WARN(kGroupMeshTarget, "MLS unavailable during epoch fork resolution", {"group_id", group_id});
      // Clearing the mark lets a later pass retry. A failed `self_update` below leaves it set, so
      // that failure is not retried.
      stored->resolution_attempted = false;
      continue;
    }
    auto update = port.self_update(group_id);
    if (!update) {
      KLOG_WARN(kGroupMeshTarget, "Failed to issue key update for epoch fork resolution", {"group_id", group_id},
                {"error", update.error()});
      continue;
    }
    const std::string& content = update->content;
    // A refused send does not stop the loop or keep the record: failures are logged and counted,
    // and the fork is erased either way.
    std::vector<std::string> failed;
    for (const std::string& member : roster) {
      if (member == port.local_user_id) continue;
      if (auto sent = port.send(member, content); !sent) {
        KLOG_WARN(kGroupMeshTarget, "Failed to send fork resolution commit to member", {"group_id", group_id},
                  {"member", member}, {"error", sent.error()});
        failed.push_back(member);
      }
    }
    // The key update went out; whether the members converge on it is not
    // known here, so no resolution is claimed.
    KLOG_INFO(kGroupMeshTarget, "Epoch fork resolution commit distributed", {"group_id", group_id},
              {"new_epoch", std::to_string(update->epoch)}, {"failed_count", std::to_string(failed.size())});
    forks.erase(group_id);
  }
}

void purge_epoch_forks(EpochForks& forks, MonoNs now) {
  // Ids are collected first because erasing inside the loop would invalidate its iterator. A
  // record aged 299.9 s counts as 299 whole seconds and stays.
  std::vector<std::string> old;
  for (const auto& [group_id, record] : forks.records())
    if (elapsed_whole_seconds(now, record.detected_at) >= kForkRecordLifetimeSeconds) old.push_back(group_id);
  for (const std::string& group_id : old) forks.erase(group_id);
}

}  // namespace kestrane::groups
