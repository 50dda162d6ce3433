// Group changes made whole: the manager's writes held, then made durable as
// one record with their frames, then written, sent and the record removed;
// and what an earlier process left of one, finished at the next opening.

#include <algorithm>

#include "base/log.h"
#include "crypto/secret_bytes.h"
#include "mls/mls_manager.h"

namespace kestrane::mls {
namespace {

constexpr const char* kGroupChangesTarget = "kestrane_mls::group";
constexpr const char* kChangeNotRemovedLog = "Failed to remove a finished group change";

}  // namespace

void MlsManager::hold_writes() { (void)storage_->hold(); }

// Ends one level of holding; only the outermost level writes anything. A lone write without frames
// is applied directly, frames without writes are just sent, and everything else goes through a
// change record. An error is returned only when nothing was made durable by a record, so a caller
// that gets success may treat the change as made.
MlsResult<void> MlsManager::commit_held_writes(std::vector<OutboundFrame> frames, const FrameSender& send) {
  std::vector<HeldWrite> writes = storage_->release();
  {
    auto held = base::lock_or_recover(frames_while_held_);
    // Queued before the level is checked, so the exchange below gives the outermost commit the
    // frames of the inner levels too, in the order they were added.
    for (OutboundFrame& f : frames) held->push_back(std::move(f));
    // An inner level: its frames go with the outermost commit.
    if (storage_->holding()) return {};
    frames = std::exchange(*held, {});
  }
  // Groups put back in memory during the hold. When their writes fail, those copies are ahead of
  // storage, so the failure paths forget them and the next take_group reads the stored state.
  std::vector<std::string> kept = std::exchange(*base::lock_or_recover(kept_while_held_), {});
  auto send_all = [&] {
    for (const OutboundFrame& f : frames)
      if (send) send(f);
  };
  // One record alone is written whole by any store: it needs no change record.
  if (frames.empty() && writes.size() <= 1) {
    auto applied = storage_->apply(writes);
    wipe_held_writes(writes);
    if (!applied) {
      for (const std::string& id : kept) loaded_.forget(id);
      return std::unexpected(MlsError::storage(applied.error()));
    }
    return {};
  }
  if (writes.empty()) {
    send_all();
    return {};
  }
  const std::string key = group_change_key(next_change_.fetch_add(1));
  // The frames are copied, not moved, because send_all still reads `frames` after the record is
  // built.
  GroupChange change{std::move(writes), frames};
  base::Bytes record = change.encode();
  auto recorded = storage_->beneath().store(kGroupChangeLabel, key, record);
  crypto::secure_zero(record);
  if (!recorded) {
    wipe_held_writes(change.writes);
    for (const std::string& id : kept) loaded_.forget(id);
    return std::unexpected(MlsError::storage(recorded.error()));
  }
  // Durable from here, whatever fails: what is not written now is written
  // before the group is next read from storage, or at the next start.
  auto applied = storage_->apply(change.writes);
  if (!applied) applied = storage_->apply(change.writes);
  wipe_held_writes(change.writes);
  send_all();
  if (!applied) {
    KLOG_WARN(kGroupChangesTarget, "A group change was recorded but its records not all written; they are written later",
              {"change", key}, {"error", MlsError::storage(applied.error()).display()});
    // The record is left in place and its key queued, so take_group can have the writes done
    // before it reads a group from storage.
    base::lock_or_recover(unapplied_)->push_back(key);
    return {};
  }
  if (auto removed = storage_->beneath().remove(kGroupChangeLabel, key); !removed)
    KLOG_WARN(kGroupChangesTarget, kChangeNotRemovedLog,
              {"error", MlsError::storage(removed.error()).display()});
  return {};
}

void MlsManager::recover_group_changes() {
  protocol::MlsStorage& store = storage_->beneath();
  auto keys = store.list_keys(kGroupChangeLabel);
  if (!keys) {
    KLOG_WARN(kGroupChangesTarget, "Failed to list unfinished group changes",
              {"error", MlsError::storage(keys.error()).display()});
    return;
  }
  // Oldest first, so that where two changes wrote the same record the later one lands last.
  std::sort(keys->begin(), keys->end());
  std::uint64_t next = 1;
  for (const std::string& key : *keys) {
    const auto n = group_change_number(key);
    // Counted before the record is read, so the number of an unreadable or unapplied record is not
    // given out again and a new change cannot overwrite it. Keys 3 and 7 make the next number 8;
    // no keys make it 1.
    if (n) next = std::max(next, *n + 1);
    auto raw = store.load(kGroupChangeLabel, key);
    if (!raw || !*raw) continue;
    auto change = GroupChange::decode(**raw);
    crypto::secure_zero(**raw);
    if (!change) {
      // Kept as it is: what cannot be read is never replaced.
      KLOG_WARN(kGroupChangesTarget, "An unfinished group change does not read", {"change", key},
                {"error", change.error()});
      continue;
    }
    auto applied = storage_->apply(change->writes);
    wipe_held_writes(change->writes);
    if (!applied) {
      KLOG_WARN(kGroupChangesTarget, "Failed to finish writing a group change", {"change", key},
                {"error", MlsError::storage(applied.error()).display()});
      continue;
    }
    KLOG_INFO(kGroupChangesTarget, "Finished a group change an earlier run left unfinished", {"change", key},
              {"frames", std::to_string(change->frames.size())});
    // Without frames the change is finished here. With frames the record stays until
    // send_unfinished_changes has had each of them accepted.
    if (change->frames.empty()) {
      (void)store.remove(kGroupChangeLabel, key);
      continue;
    }
    base::lock_or_recover(unfinished_)->push_back(UnfinishedChange{key, std::move(change->frames)});
  }
  next_change_.store(next);
}

void MlsManager::write_unapplied_changes() {
  // The list is swapped out so that the lock is not held during storage calls. Keys that still
  // fail are put back at the end, behind those queued meanwhile.
  std::vector<std::string> keys = std::exchange(*base::lock_or_recover(unapplied_), {});
  std::vector<std::string> left;
  for (const std::string& key : keys) {
    auto raw = storage_->beneath().load(kGroupChangeLabel, key);
    if (!raw || !*raw) {
      left.push_back(key);
      continue;
    }
    auto change = GroupChange::decode(**raw);
    crypto::secure_zero(**raw);
    if (!change) continue;
    auto applied = storage_->apply(change->writes);
    wipe_held_writes(change->writes);
    // Its frames went when it was made.
    if (!applied || !storage_->beneath().remove(kGroupChangeLabel, key)) left.push_back(key);
  }
  if (left.empty()) return;
  auto u = base::lock_or_recover(unapplied_);
  for (auto& k : left) u->push_back(std::move(k));
}

bool MlsManager::has_unfinished_changes() { return !base::lock_or_recover(unfinished_)->empty(); }

// The callback answers whether it accepted the frame. If one of three is refused, only that one is
// kept for the next call, but the stored record still names all three, so a restart sends all
// three again. The record goes only when no frame is left over.
void MlsManager::send_unfinished_changes(const std::function<bool(const OutboundFrame&)>& send) {
  std::vector<UnfinishedChange> changes = std::exchange(*base::lock_or_recover(unfinished_), {});
  std::vector<UnfinishedChange> left;
  for (UnfinishedChange& change : changes) {
    std::vector<OutboundFrame> unsent;
    for (OutboundFrame& f : change.frames)
      if (!send(f)) unsent.push_back(std::move(f));
    if (!unsent.empty()) {
      left.push_back(UnfinishedChange{std::move(change.key), std::move(unsent)});
      continue;
    }
    if (auto removed = storage_->beneath().remove(kGroupChangeLabel, change.key); !removed)
      KLOG_WARN(kGroupChangesTarget, kChangeNotRemovedLog, {"change", change.key},
                {"error", MlsError::storage(removed.error()).display()});
  }
  if (!left.empty()) {
    auto u = base::lock_or_recover(unfinished_);
    for (auto& c : left) u->push_back(std::move(c));
  }
}

}  // namespace kestrane::mls
