/*
 * Holds commits that came too early and offers them again to a handler the caller supplies, whose
 * outcome decides whether each one stays. Queueing and eviction are left to PendingQueues; the
 * retry pass and the timed expiry both hand back the ids of what grew too old.
 */
#include "groups/pending_commits.h"

#include <algorithm>

namespace kestrane::groups {

namespace {
constexpr PendingQueueTexts kPendingCommitTexts{"Pending commit exceeds the global byte budget, dropping",
                                                "Pending commit buffer full, dropping oldest",
                                                "Buffered out-of-order commit for deferred retry"};
}  // namespace

PendingCommits::PendingCommits() : queues_(kLimits, kPendingCommitTexts) {}

std::optional<std::vector<std::string>> PendingCommits::buffer(const std::string& group_id, PendingCommit entry) {
  return queues_.admit(group_id, std::move(entry));
}

PendingCommits::RetryResult PendingCommits::retry(const std::string& group_id, MonoNs now,
                                                  base::FunctionRef<GroupCommitOutcome(const PendingCommit&)> handle) {
  RetryResult result;
  // One applied commit can make an earlier entry applicable. With B queued before A and B needing
  // A, pass one keeps B and applies A, pass two applies B, and pass three finds no queue and
  // stops.
  for (std::size_t pass = 0; pass < kMaxRetryPasses && !queues_.empty(); ++pass) {
    auto* queue = queues_.queue(group_id);
    if (!queue || queue->empty()) break;
    // The queue leaves the map before any handler runs, so a handler that changes the map cannot
    // disturb this loop.
    auto entries = queues_.take(group_id);
    PendingQueues<PendingCommit>::Queue kept;
    bool applied = false;
    for (auto& e : entries) {
      if (elapsed_ns(now, e.buffered_at) > kGroupPendingLifetimeNs) {
        KLOG_DEBUG(kGroupMeshTarget, "Dropping expired pending commit", {"group_id", group_id},
                   {"retry_count", std::to_string(e.retry_count)});
        if (e.retry_count != 0) ++result.expired_after_retry;
        result.expired_ids.push_back(std::move(e.message_id));
        continue;
      }
      auto outcome = handle(e);
      switch (outcome.kind) {
        case GroupCommitOutcome::Kind::Applied: applied = true; break;
        // Only this outcome keeps the entry; applied and dropped ones go without their ids being
        // listed in the result. The count rises once per pass, so one call can add several.
        case GroupCommitOutcome::Kind::NotYet:
          ++e.retry_count;
          kept.push_back(std::move(e));
          break;
        case GroupCommitOutcome::Kind::Dropped: break;
      }
    }
    queues_.put_back(group_id, std::move(kept));
    if (!applied) break;
  }
  if (auto* queue = queues_.queue(group_id); queue && queue->empty()) queues_.remove_group(group_id);
  return result;
}

PendingCommits::ExpireResult PendingCommits::expire(MonoNs now) {
  ExpireResult result;
  queues_.expire(now, [&](const std::string& group_id, PendingCommit& e) {
    result.expired_ids.push_back(std::move(e.message_id));
    if (e.retry_count > 0 &&
        std::find(result.fork_candidates.begin(), result.fork_candidates.end(), group_id) ==
            result.fork_candidates.end())
      result.fork_candidates.push_back(group_id);
  });
  return result;
}

}  // namespace kestrane::groups
