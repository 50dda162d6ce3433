/*
 * Keeps what group traffic leaves open: the ids already handled, the commits and messages waiting
 * in buffers, and the groups suspected of an epoch fork. An id that a buffer gives up is also
 * forgotten as handled, so that the same message can be taken when it comes again. Expiry runs per
 * group on a retry, or over everything in a sweep.
 */
#include "groups/group_pending_state.h"

#include "base/log.h"

namespace kestrane::groups {

GroupPendingState::GroupPendingState(base::Env& env, GroupPendingPorts ports) : env_(env), ports_(std::move(ports)) {}

// True the first time an id is seen, false for a repeat. The sweep it may start also expires both
// buffers, so this call can end in a fork report.
bool GroupPendingState::mark_handled(const std::string& id) {
  if (handled_.contains(id)) return false;
  handled_.insert(id, env_.monotonic_ns());
  if (handled_.needs_sweep()) sweep_group_pending_state();
  return true;
}

// The id is erased before it is parsed, so one that does not parse is still forgotten here, though
// the port is not told.
void GroupPendingState::forget_buffered_group_message(std::string_view id) {
  handled_.erase(id);
  auto parsed = core::parse_message_id(id);
  if (!parsed) return;
  if (ports_.forget_seen) ports_.forget_seen(*parsed);
}

void GroupPendingState::buffer_commit(const std::string& group_id, PendingCommit entry) {
  auto gone = commits_.buffer(group_id, std::move(entry));
  if (!gone) return;
  for (const auto& id : *gone) forget_buffered_group_message(id);
}

void GroupPendingState::buffer_group_message(const std::string& group_id, PendingGroupMessage entry) {
  auto gone = messages_.buffer(group_id, std::move(entry));
  if (!gone) return;
  for (const auto& id : *gone) forget_buffered_group_message(id);
}

// A fork is suspected only if a commit expired after being retried, and only once while the group
// is on record.
void GroupPendingState::expire_pending_commits(
    const std::string& group_id, base::FunctionRef<GroupCommitOutcome(const PendingCommit&)> handle_group_commit) {
  auto result = commits_.retry(group_id, env_.monotonic_ns(), handle_group_commit);
  for (const auto& id : result.expired_ids) forget_buffered_group_message(id);
  if (result.expired_after_retry > 0 && !forks_.contains(group_id)) detect_epoch_fork(group_id);
}

void GroupPendingState::detect_epoch_fork(const std::string& group_id) {
  std::optional<std::uint64_t> epoch;
  if (ports_.read_local_epoch) epoch = ports_.read_local_epoch(group_id);
  if (!epoch)
    KLOG_WARN(kGroupMeshTarget,
              "Could not read local MLS epoch during fork detection — MLS unavailable or group not found",
              {"group_id", group_id});
  KLOG_WARN(kGroupMeshTarget, "Potential epoch fork detected — buffered commits expired without resolution",
            {"group_id", group_id}, {"local_epoch", epoch ? std::to_string(*epoch) : std::string("none")});
  // An unreadable epoch is recorded as none and still reported. Recording comes before the port
  // call, so that code called from there finds the group listed.
  forks_.record(group_id, epoch, env_.monotonic_ns());
  if (ports_.fork_detected) ports_.fork_detected(group_id, epoch);
}

void GroupPendingState::sweep_group_pending_state() {
  const MonoNs now = env_.monotonic_ns();
  handled_.sweep(now);
  auto commits = commits_.expire(now);
  for (const auto& group_id : commits.fork_candidates)
    if (!forks_.contains(group_id)) detect_epoch_fork(group_id);
  auto messages = messages_.expire(now);
  for (const auto& id : commits.expired_ids) forget_buffered_group_message(id);
  for (const auto& id : messages) forget_buffered_group_message(id);
}

// Clears the two buffers only; handled ids and a recorded fork stay.
void GroupPendingState::remove_group(const std::string& group_id) {
  commits_.remove_group(group_id);
  messages_.remove_group(group_id);
}

}  // namespace kestrane::groups
