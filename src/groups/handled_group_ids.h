#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "groups/group_time.h"

namespace kestrane::groups {

// The handled-id window: ids of the group frames and group messages already
// taken in (the carrying message's id, or a delivered message's own group
// message id), with the instant each was first handled. One window serves
// control frames and messages alike. Bounded in time and count by sweep():
// ids 300 whole seconds old or older go, then only the 10,000 most recently
// handled stay. Writers run the sweep when an insert leaves more than
// 10,000 ids (needs_sweep), so the size can pass the cap until then.
class HandledGroupIds {
 public:
  static constexpr std::size_t kMaxIds = 10'000;

  bool contains(std::string_view id) const;
  // Records the id at `now` (an id already present takes the new instant).
  void insert(const std::string& id, MonoNs now);
  void erase(std::string_view id);
  bool needs_sweep() const { return ids_.size() > kMaxIds; }
  void sweep(MonoNs now);
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, MonoNs> ids_;
};

}  // namespace kestrane::groups
