#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/env.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::reliability {

// The ids of messages this device has relayed, carried or taken into custody,
// remembered first in, first out for a window of monotonic time and up to a
// fixed number. Wall-clock changes do not move its expiry.
class SeenMessageCache {
 public:
  // A capacity of 0 is taken as 1.
  SeenMessageCache(std::shared_ptr<base::Env> env, std::size_t capacity, std::chrono::nanoseconds window);

  // True (and one more hit) when the id is recorded within the window;
  // otherwise records it, making room first, and gives false.
  bool check_and_insert(std::string_view id);
  bool contains(std::string_view id) const;
  // Forgets the ids older than the window, oldest first.
  void expire(std::uint64_t now_monotonic_ns);
  void remove(std::string_view id);

  std::size_t size() const { return seen_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t evictions() const { return evictions_; }

 private:
  bool fresh(std::uint64_t recorded_ns, std::uint64_t now_ns) const;

  std::shared_ptr<base::Env> env_;
  std::deque<std::string> order_;
  std::size_t capacity_;
  std::uint64_t window_ns_;
  std::unordered_map<std::string, std::uint64_t> seen_;  // id → monotonic ns when recorded
  std::uint64_t hits_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace kestrane::reliability
