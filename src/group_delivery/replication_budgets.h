#pragma once

// How far directed replication frames have run ahead of the members they
// skip. Every MLS application message moves the sender's ratchet; a member
// that never gets the directed frames falls behind it. Per group and epoch
// the directed frames since the last whole-roster send are counted; once
// 256 went out, the next one must go to the whole roster (or be withheld).
// A group with no entry counts as spent. Memory only.

#include <cstdint>
#include <map>
#include <string>

namespace kestrane::group_delivery {

struct ReplicationBudget {
  std::uint64_t epoch = 0;
  std::uint32_t directed_frames = 0;  // saturating
  bool operator==(const ReplicationBudget&) const = default;
};

class ReplicationBudgets {
 public:
  static constexpr std::uint32_t kDirectedFrameBudget = 256;

  // Counts one send at `epoch`: a whole-roster send resets the count, a
  // directed one adds one; a new epoch starts from zero. The new count.
  std::uint32_t note_group_send(const std::string& group_id, std::uint64_t epoch, bool whole_roster);
  // Whether a directed frame at `epoch` must be promoted.
  bool spent(const std::string& group_id, std::uint64_t epoch) const;
  void erase(const std::string& group_id) { replication_budgets_.erase(group_id); }
  const ReplicationBudget* find(const std::string& group_id) const;

 private:
  std::map<std::string, ReplicationBudget> replication_budgets_;
};

}  // namespace kestrane::group_delivery
