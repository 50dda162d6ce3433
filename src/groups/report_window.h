#pragma once

// A rate limit for security reports: a key reported less than 300 whole
// seconds ago is suppressed (without extending its window). The table is
// bounded at 256 keys: admitting a new key into a full table first drops
// every key whose window has passed and then, if it is still full, the one
// reported earliest. Not thread-safe: the group owner runs under the
// handle's inner lock.

#include <cstddef>
#include <map>

#include "groups/group_time.h"

namespace kestrane::groups {

template <class Key>
class ReportWindow {
 public:
  static constexpr std::size_t kMaxKeys = 256;
  static constexpr std::uint64_t kWindowSeconds = 300;

  // True when the report goes out; it is then recorded at `now`.
  bool admit(const Key& key, MonoNs now) {
    if (auto it = reported_.find(key);
        it != reported_.end() && elapsed_whole_seconds(now, it->second) < kWindowSeconds)
      return false;
    if (reported_.size() >= kMaxKeys && !reported_.contains(key)) {
      std::erase_if(reported_,
                    [&](const auto& entry) { return elapsed_whole_seconds(now, entry.second) >= kWindowSeconds; });
      if (reported_.size() >= kMaxKeys) {
        auto earliest = reported_.begin();
        for (auto it = reported_.begin(); it != reported_.end(); ++it)
          if (it->second < earliest->second) earliest = it;
        reported_.erase(earliest);
      }
    }
    reported_.insert_or_assign(key, now);
    return true;
  }

  std::size_t size() const { return reported_.size(); }
  bool contains(const Key& key) const { return reported_.contains(key); }

 private:
  std::map<Key, MonoNs> reported_;
};

}  // namespace kestrane::groups
