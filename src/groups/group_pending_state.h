#pragma once

// The group code's time-bounded state: the handled-id window, the commit and
// group message buffers and the epoch-fork records, with the rules that join
// them (the sweep, taking back the mark of a dropped entry, the commit retry
// pass and fork detection). Not thread-safe: the owner that holds it runs on
// the host's calling thread with exclusive access.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/function_ref.h"
#include "core/message_id.h"
#include "groups/epoch_forks.h"
#include "groups/group_commit_outcome.h"
#include "groups/handled_group_ids.h"
#include "groups/pending_commits.h"
#include "groups/pending_group_messages.h"

namespace kestrane::groups {

// What the state needs from around it.
struct GroupPendingPorts {
  // Takes the id back from the receive pipeline's deduplicator (which keeps
  // its own change count); true when it removed it.
  std::function<bool(const core::MessageId&)> forget_seen;
  // The group's local MLS epoch, or nothing when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::string& group_id)> read_local_epoch;
  // Raises `group_epoch_fork_detected`.
  std::function<void(const std::string& group_id, std::optional<std::uint64_t> local_epoch)> fork_detected;
};

class GroupPendingState {
 public:
  GroupPendingState(base::Env& env, GroupPendingPorts ports);

  HandledGroupIds& handled_group_ids() { return handled_; }
  PendingCommits& pending_commits() { return commits_; }
  PendingGroupMessages& pending_group_messages() { return messages_; }
  EpochForks& epoch_forks() { return forks_; }

  // Records a frame's id; false when it was already handled (a duplicate).
  // Runs the sweep when the window then passes its cap.
  bool mark_handled(const std::string& id);

  // Removes the id from the window and from the deduplicator, so that the
  // next copy of a dropped entry is taken in again.
  void forget_buffered_group_message(std::string_view id);

  // Buffers an entry; the ids of entries evicted to make room are forgotten.
  void buffer_commit(const std::string& group_id, PendingCommit entry);
  void buffer_group_message(const std::string& group_id, PendingGroupMessage entry);

  // Retries the group's buffered commits; expired ones are forgotten, and a
  // group that lost a retried commit is checked for a fork.
  void expire_pending_commits(const std::string& group_id,
                              base::FunctionRef<GroupCommitOutcome(const PendingCommit&)> handle_group_commit);

  // Records a suspected fork with the local epoch and raises the event.
  void detect_epoch_fork(const std::string& group_id);

  // Ages out the window and both buffers (300 whole seconds), cuts the
  // window to its cap, and checks groups that lost a retried commit.
  void sweep_group_pending_state();

  // Leaving a group, or being removed from it, drops its buffered entries.
  void remove_group(const std::string& group_id);

 private:
  base::Env& env_;
  GroupPendingPorts ports_;
  HandledGroupIds handled_;
  PendingCommits commits_;
  PendingGroupMessages messages_;
  EpochForks forks_;
};

}  // namespace kestrane::groups
