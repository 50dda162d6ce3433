#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "groups/group_time.h"

namespace kestrane::groups {

// A suspected epoch fork: a group lost a commit that had been retried.
struct EpochForkRecord {
  std::optional<std::uint64_t> local_epoch;  // none when it could not be read
  std::string group_id;
  MonoNs detected_at = 0;
  bool resolution_attempted = false;
};

// At most one record per group and 32 in all: writing while 32 or more are
// held first drops the one detected earliest.
class EpochForks {
 public:
  static constexpr std::size_t kMaxRecords = 32;

  bool contains(const std::string& group_id) const { return records_.contains(group_id); }
  // Writes (or replaces) the group's record.
  void record(const std::string& group_id, std::optional<std::uint64_t> local_epoch, MonoNs now);
  void erase(const std::string& group_id) { records_.erase(group_id); }
  EpochForkRecord* find(const std::string& group_id);
  const std::map<std::string, EpochForkRecord>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }

 private:
  std::map<std::string, EpochForkRecord> records_;
};

}  // namespace kestrane::groups
