#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/function_ref.h"
#include "groups/group_commit_outcome.h"
#include "groups/group_time.h"
#include "groups/pending_queues.h"

namespace kestrane::groups {

// One commit frame that could not be applied yet.
struct PendingCommit {
  std::string sender;
  std::string message_id;  // key of the handled-id window and the deduplicator
  std::string payload;     // the frame after its marker; only this counts as bytes
  MonoNs buffered_at = 0;
  std::uint32_t retry_count = 0;

  std::size_t counted_bytes() const { return payload.size(); }
};

// The commit buffer: 64 entries and 4 MiB of payload in all, 16 groups, 8
// per group (see PendingQueues for the eviction rule), and the retry pass
// that applies what has become applicable and drops what outlived 300 s.
class PendingCommits {
 public:
  static constexpr PendingQueueLimits kLimits{4'194'304, 64, 16, 8};
  static constexpr std::size_t kMaxRetryPasses = 8;

  PendingCommits();

  // See PendingQueues::admit.
  std::optional<std::vector<std::string>> buffer(const std::string& group_id, PendingCommit entry);

  struct RetryResult {
    std::vector<std::string> expired_ids;  // to take back from the window and the deduplicator
    std::size_t expired_after_retry = 0;   // expired entries that had been retried: fork evidence
  };
  // Retries the group's commits, oldest first, in up to 8 passes; another
  // pass runs only when one applied a commit. Entries more than 300 s old
  // (strictly) are dropped instead of retried; NotYet keeps an entry in its
  // place with one more retry. The group leaves the map when nothing stays.
  RetryResult retry(const std::string& group_id, MonoNs now,
                    base::FunctionRef<GroupCommitOutcome(const PendingCommit&)> handle);

  struct ExpireResult {
    std::vector<std::string> expired_ids;
    std::vector<std::string> fork_candidates;  // groups that lost a retried commit, in order
  };
  // The sweep's rule: entries 300 whole seconds old or older go.
  ExpireResult expire(MonoNs now);

  void remove_group(const std::string& group_id) { queues_.remove_group(group_id); }
  const PendingQueues<PendingCommit>& queues() const { return queues_; }

 private:
  PendingQueues<PendingCommit> queues_;
};

}  // namespace kestrane::groups
