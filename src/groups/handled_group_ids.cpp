/*
 * Remembers ids in a hash map from id to the instant last recorded, so a lookup costs one probe
 * and only the sweep walks the entries. The sweep trims by age first, so the count cut, which
 * copies and rebuilds the map, runs only when too many fresh ids remain.
 */
#include "groups/handled_group_ids.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrane::groups {

bool HandledGroupIds::contains(std::string_view id) const { return ids_.find(std::string(id)) != ids_.end(); }

void HandledGroupIds::insert(const std::string& id, MonoNs now) { ids_.insert_or_assign(id, now); }

void HandledGroupIds::erase(std::string_view id) { ids_.erase(std::string(id)); }

void HandledGroupIds::sweep(MonoNs now) {
  std::erase_if(ids_, [&](const auto& entry) {
    return elapsed_ns(now, entry.second) >= kGroupPendingLifetimeNs;
  });
  // Past this return at least 10,001 ids remain, so position 9,999 exists for nth_element and the
  // resize can only shrink.
  if (ids_.size() <= kMaxIds) return;
  std::vector<std::pair<std::string, MonoNs>> entries;
  entries.reserve(ids_.size());
  for (auto& e : ids_) entries.emplace_back(e.first, e.second);
  // Newest first up to the cut; the rest are dropped.
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kMaxIds - 1), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  entries.resize(kMaxIds);
  std::unordered_map<std::string, MonoNs> kept;
  kept.reserve(kMaxIds);
  for (auto& e : entries) kept.emplace(std::move(e.first), e.second);
  ids_ = std::move(kept);
}

}  // namespace kestrane::groups
