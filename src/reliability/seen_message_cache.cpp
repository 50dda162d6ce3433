/*
 * Answers whether an id was seen recently, using two containers that must hold the same ids: seen_
 * gives the recording time by id, order_ keeps ids in recording order. Inserting first drops stale
 * ids, then evicts from the front if the cache is still full.
 */
#include "reliability/seen_message_cache.h"

#include <algorithm>
#include <limits>

namespace kestrane::reliability {
namespace {

constexpr std::size_t kInitialReserve = 1024;

void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace

SeenMessageCache::SeenMessageCache(std::shared_ptr<base::Env> env, std::size_t capacity,
                                   std::chrono::nanoseconds window)
    : env_(std::move(env)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      window_ns_(window.count() < 0 ? 0 : static_cast<std::uint64_t>(window.count())) {
  seen_.reserve(std::min(capacity_, kInitialReserve));
}

bool SeenMessageCache::fresh(std::uint64_t recorded_ns, std::uint64_t now_ns) const {
  // A clock reading before the recorded time counts as age 0, since the unsigned subtraction would
  // wrap. An age equal to the window is already stale, so a zero window keeps nothing fresh.
  const std::uint64_t age = now_ns > recorded_ns ? now_ns - recorded_ns : 0;
  return age < window_ns_;
}

void SeenMessageCache::expire(std::uint64_t now_monotonic_ns) {
  while (!order_.empty()) {
    auto it = seen_.find(order_.front());
    // Ids are queued in recording order, so the first fresh one ends the scan.
    if (it != seen_.end() && fresh(it->second, now_monotonic_ns)) return;
    if (it != seen_.end()) seen_.erase(it);
    order_.pop_front();
  }
}

bool SeenMessageCache::check_and_insert(std::string_view id) {
  expire(env_->monotonic_ns());
  std::string key(id);
  if (seen_.contains(key)) {
    // A hit leaves the recorded time alone, so repeats don't extend the window.
    saturating_increment(hits_);
    return true;
  }
  while (seen_.size() >= capacity_ && !order_.empty()) {
    seen_.erase(order_.front());
    order_.pop_front();
    saturating_increment(evictions_);
  }
  seen_.emplace(key, env_->monotonic_ns());
  order_.push_back(std::move(key));
  return false;
}

bool SeenMessageCache::contains(std::string_view id) const {
  auto it = seen_.find(std::string(id));
  return it != seen_.end() && fresh(it->second, env_->monotonic_ns());
}

void SeenMessageCache::remove(std::string_view id) {
  const std::string key(id);
  if (seen_.erase(key) == 0) return;
  if (auto it = std::find(order_.begin(), order_.end(), key); it != order_.end()) order_.erase(it);
}

}  // namespace kestrane::reliability
