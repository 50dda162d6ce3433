#pragma once

// Per-group queues of entries waiting for the local group state to catch up,
// shared by the commit buffer and the group message buffer. Entries are
// oldest at the front; a group whose queue becomes empty leaves the map (the
// code that empties it removes it). Admission enforces five limits:
//   - an entry larger than the byte budget is not taken at all;
//   - while `max_groups` or more groups hold queues and the entry's group
//     holds none, the largest queue is evicted whole;
//   - while `max_entries` or more entries are held, or the bytes held plus
//     the new entry's would pass the budget, the front entry of the largest
//     queue is evicted (the entry's own group included);
//   - a group holding `max_per_group` entries drops its front entry.
// The largest queue is the one with the most entries; on a tie, the one whose
// front entry was buffered first. Evicted and dropped entries are handed
// back by id, so that their handled marks can be taken back.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "groups/group_time.h"

namespace kestrane::groups {

struct PendingQueueLimits {
  std::size_t max_bytes;  // one entry, and all entries together
  std::size_t max_entries;
  std::size_t max_groups;
  std::size_t max_per_group;
};

// The log lines that differ between the two buffers.
struct PendingQueueTexts {
  const char* too_large;
  const char* queue_full;
  const char* buffered;
};

inline constexpr const char* kPendingGroupCapacityLog =
    "Pending buffers at group capacity, evicting largest group buffer wholesale";
inline constexpr const char* kPendingGlobalCapacityLog =
    "Pending buffer at global capacity, evicting oldest entry of largest group buffer";

// `Entry` has `message_id`, `buffered_at` and `std::size_t counted_bytes() const`.
template <class Entry>
class PendingQueues {
 public:
  using Queue = std::deque<Entry>;

  PendingQueues(PendingQueueLimits limits, PendingQueueTexts texts) : limits_(limits), texts_(texts) {}

  // Buffers the entry. Nothing when it is over the byte budget (dropped, no
  // id to take back); otherwise the ids of the entries evicted or dropped to
  // make room, in the order they went.
  std::optional<std::vector<std::string>> admit(const std::string& group_id, Entry entry) {
    const std::size_t size = entry.counted_bytes();
    if (size > limits_.max_bytes) {
      KLOG_WARN(kGroupMeshTarget, texts_.too_large, {"group_id", group_id}, {"size", std::to_string(size)});
      return std::nullopt;
    }
    std::size_t entries = 0;
    std::size_t bytes = 0;
    for (const auto& [id, queue] : queues_) {
      entries += queue.size();
      for (const auto& e : queue) bytes += e.counted_bytes();
    }
    std::vector<std::string> gone;
    while (queues_.size() >= limits_.max_groups && !queues_.contains(group_id)) {
      auto victim = find_largest_pending_group();
      if (!victim) break;
      KLOG_WARN(kGroupMeshTarget, kPendingGroupCapacityLog, {"group_id", *victim});
      auto node = queues_.extract(*victim);
      for (auto& e : node.mapped()) {
        --entries;
        bytes -= e.counted_bytes();
        gone.push_back(std::move(e.message_id));
      }
    }
    while (entries >= limits_.max_entries || bytes + size > limits_.max_bytes) {
      auto victim = find_largest_pending_group();
      if (!victim) break;
      KLOG_WARN(kGroupMeshTarget, kPendingGlobalCapacityLog, {"group_id", *victim});
      auto it = queues_.find(*victim);
      --entries;
      bytes -= it->second.front().counted_bytes();
      gone.push_back(std::move(it->second.front().message_id));
      it->second.pop_front();
      if (it->second.empty()) queues_.erase(it);
    }
    Queue& queue = queues_[group_id];
    std::optional<std::string> dropped;
    if (queue.size() >= limits_.max_per_group) {
      KLOG_WARN(kGroupMeshTarget, texts_.queue_full, {"group_id", group_id});
      dropped = std::move(queue.front().message_id);
      queue.pop_front();
    }
    queue.push_back(std::move(entry));
    KLOG_DEBUG(kGroupMeshTarget, texts_.buffered, {"group_id", group_id},
               {"buffered_count", std::to_string(queue.size())});
    if (dropped) gone.push_back(std::move(*dropped));
    return gone;
  }

  // The group with the most entries (earliest front entry on a tie), or
  // nothing when no queue holds an entry.
  std::optional<std::string> find_largest_pending_group() const {
    const std::string* best = nullptr;
    const Queue* best_queue = nullptr;
    for (const auto& [id, queue] : queues_) {
      if (queue.empty()) continue;
      if (!best_queue || queue.size() > best_queue->size() ||
          (queue.size() == best_queue->size() && queue.front().buffered_at < best_queue->front().buffered_at)) {
        best = &id;
        best_queue = &queue;
      }
    }
    if (!best) return std::nullopt;
    return *best;
  }

  // Drops every entry 300 whole seconds old or older (the sweep's rule),
  // keeping the order of the rest; calls `on_removed` for each, in order.
  template <class F>
  void expire(MonoNs now, F&& on_removed) {
    for (auto it = queues_.begin(); it != queues_.end();) {
      Queue kept;
      for (auto& e : it->second) {
        if (elapsed_ns(now, e.buffered_at) >= kGroupPendingLifetimeNs)
          on_removed(it->first, e);
        else
          kept.push_back(std::move(e));
      }
      it->second = std::move(kept);
      it = it->second.empty() ? queues_.erase(it) : std::next(it);
    }
  }

  // Takes the group's queue out of the map (the map keeps none for it).
  Queue take(const std::string& group_id) {
    auto node = queues_.extract(group_id);
    return node ? std::move(node.mapped()) : Queue{};
  }
  // Puts entries back at the back of the group's queue, in order.
  void put_back(const std::string& group_id, Queue entries) {
    if (entries.empty()) return;
    Queue& queue = queues_[group_id];
    for (auto& e : entries) queue.push_back(std::move(e));
  }
  void remove_group(const std::string& group_id) { queues_.erase(group_id); }

  const Queue* queue(const std::string& group_id) const {
    auto it = queues_.find(group_id);
    return it == queues_.end() ? nullptr : &it->second;
  }
  std::size_t group_count() const { return queues_.size(); }
  std::size_t entry_count() const {
    std::size_t n = 0;
    for (const auto& [id, queue] : queues_) n += queue.size();
    return n;
  }
  bool empty() const { return queues_.empty(); }

 private:
  PendingQueueLimits limits_;
  PendingQueueTexts texts_;
  // Ordered so that iteration, and the choice among equal queues, is stable.
  std::map<std::string, Queue> queues_;
};

}  // namespace kestrane::groups
