/*
 * Holds messages until their retry time and hands them back in due order. Entries sit in reusable
 * slots, which a binary heap orders by due time, while a map by id and a set by scheduling time
 * point at the same slots. Scheduling fills all of these together, and every way out goes through
 * take_slot, which clears them together. Due times and ages use the monotonic clock; the wall
 * clock only supplies the time that schedule returns.
 */
#include "reliability/retry_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrane::reliability {
namespace {

constexpr std::int64_t kRetryMaxI64 = std::numeric_limits<std::int64_t>::max();

std::int64_t add_ms(std::int64_t t, std::uint64_t delay_ms) {
  // Clamping first keeps the cast from turning a huge delay into a negative one.
  const std::int64_t d = delay_ms > static_cast<std::uint64_t>(kRetryMaxI64) ? kRetryMaxI64 : static_cast<std::int64_t>(delay_ms);
  // Only a positive t can overflow, as d is never negative; the sum then stops at the maximum
  // instead of wrapping.
  return t > 0 && d > kRetryMaxI64 - t ? kRetryMaxI64 : t + d;
}

std::uint64_t add_delay_ns(std::uint64_t t, std::uint64_t delay_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both the conversion to nanoseconds and the sum saturate, so an enormous delay means
  // "practically never" rather than wrapping round to a time already past.
  const std::uint64_t d = delay_ms > kMax / 1'000'000 ? kMax : delay_ms * 1'000'000;
  return d > kMax - t ? kMax : t + d;
}

}  // namespace

RetryQueue::RetryQueue(std::shared_ptr<base::Env> env, protocol::RetryConfig config)
    : env_(std::move(env)), config_(config) {}

std::uint64_t RetryQueue::backoff_delay_ms(const protocol::RetryConfig& config, std::uint32_t retry_count) {
  const std::uint32_t n = std::min<std::uint32_t>(retry_count, 0x7fff'ffff);
  const double raw = static_cast<double>(config.initial_delay_ms) *
                     std::pow(static_cast<double>(config.backoff_multiplier), static_cast<double>(n));
  // With an initial delay of 1000, a multiplier of 2 and a count of 3, raw is 8000; a maximum of
  // 5000 cuts it to 5000. The argument order matters: std::min returns its first argument when
  // that is NaN, so the next check sees it.
  const double delay = std::min(raw, static_cast<double>(config.max_delay_ms));
  if (!(delay > 0)) return 0;  // negative or NaN
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is caught before
  // the cast.
  if (delay >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

bool RetryQueue::before(const HeapNode& a, const HeapNode& b) {
  if (a.due_ns != b.due_ns) return a.due_ns < b.due_ns;
  if (a.priority != b.priority) return a.priority > b.priority;
  // The order number is unique per entry, so no two nodes tie and equal entries leave in the order
  // they were scheduled.
  return a.order < b.order;
}

void RetryQueue::place(std::size_t i, const HeapNode& node) {
  heap_[i] = node;
  // Every node move has to update this position, since take_slot uses it to find a slot's node
  // without searching.
  heap_pos_[node.slot] = static_cast<std::uint32_t>(i);
}

void RetryQueue::sift_up(std::size_t i) {
  const HeapNode node = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!before(node, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, node);
}

void RetryQueue::sift_down(std::size_t i) {
  const std::size_t n = heap_.size();
  const HeapNode node = heap_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], node)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, node);
}

RetryEntry RetryQueue::take_slot(std::uint32_t slot) {
  RetrySlot& s = slots_[slot];
  const std::size_t i = heap_pos_[slot];
  const std::size_t last = heap_.size() - 1;
  if (i != last) {
    // The last node fills the hole. It may come from another subtree and so belong above its new
    // parent, which is why both directions are possible.
    place(i, heap_[last]);
    heap_.pop_back();
    if (i > 0 && before(heap_[i], heap_[(i - 1) / 2]))
      sift_up(i);
    else
      sift_down(i);
  } else {
    heap_.pop_back();
  }
  // The key is rebuilt from the entry, so this must run before the entry is moved out and reset.
  by_scheduled_.erase({s.entry->scheduled_at_ns, s.order, slot});
  by_id_.erase(s.id);
  free_slots_.push_back(slot);
  RetryEntry out = std::move(*s.entry);
  s.entry.reset();
  return out;
}

std::optional<std::int64_t> RetryQueue::schedule(core::Message message, std::uint32_t retry_count,
                                                 std::uint64_t delay_ms) {
  std::string id = core::display_message_id(message.id);
  // A duplicate is turned away before anything changes, so the queued entry keeps its due time and
  // count.
  if (by_id_.contains(id)) return std::nullopt;
  const std::uint64_t now_ns = env_->monotonic_ns();
  const std::uint64_t due = add_delay_ns(now_ns, delay_ms);
  const std::int64_t next = add_ms(env_->wall_clock_ms(), delay_ms);
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
    heap_pos_.push_back(0);
  }
  RetrySlot& s = slots_[slot];
  // Read before the message is moved into the entry below.
  const core::MessagePriority priority = message.priority;
  const core::MessageId id_bytes = message.id;
  s.entry.emplace(RetryEntry{std::move(message), id_bytes, next, retry_count, due, now_ns});
  s.order = next_order_++;
  by_id_.emplace(id, slot);
  s.id = std::move(id);
  by_scheduled_.emplace(s.entry->scheduled_at_ns, s.order, slot);
  heap_.push_back(HeapNode{due, static_cast<std::uint8_t>(priority), s.order, slot});
  sift_up(heap_.size() - 1);
  return next;
}

std::optional<std::int64_t> RetryQueue::schedule_with_backoff(core::Message message, std::uint32_t retry_count) {
  // The delay is fixed here from the current configuration; a later reconfigure does not shift
  // entries already queued.
  return schedule(std::move(message), retry_count, backoff_delay_ms(config_, retry_count));
}

std::optional<RetryEntry> RetryQueue::take_due() {
  if (heap_.empty() || env_->monotonic_ns() < heap_.front().due_ns) return std::nullopt;
  return take_slot(heap_.front().slot);
}

std::optional<RetryEntry> RetryQueue::take_due_if(const std::function<bool(const RetryEntry&)>& wanted) {
  // A parent is never due later than its children, nor after them in the
  // queue's order: only the due part is visited, and none below a node
  // that comes after the best wanted one so far.
  const std::uint64_t now = env_->monotonic_ns();
  std::optional<std::size_t> best;
  due_walk_.clear();
  if (!heap_.empty()) due_walk_.push_back(0);
  while (!due_walk_.empty()) {
    const std::size_t i = due_walk_.back();
    due_walk_.pop_back();
    if (heap_[i].due_ns > now || (best && !before(heap_[i], heap_[*best]))) continue;
    // The predicate must not change this queue, because best and due_walk_ hold heap positions. A
    // wanted node's children all come after it, so they are not visited.
    if (wanted(*slots_[heap_[i].slot].entry)) {
      best = i;
      continue;
    }
    for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) due_walk_.push_back(c);
  }
  if (!best) return std::nullopt;
  return take_slot(heap_[*best].slot);
}

bool RetryQueue::remove(const std::string& message_id_text) {
  auto it = by_id_.find(message_id_text);
  if (it == by_id_.end()) return false;
  take_slot(it->second);
  return true;
}

std::size_t RetryQueue::purge_expired() {
  // Kept while now − scheduled_at < lifetime; a lifetime below 0 keeps nothing.
  const std::int64_t lifetime = config_.outbox_max_lifetime_ms;
  const std::uint64_t now = env_->monotonic_ns();
  std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max();
  if (lifetime > 0) {
    const std::uint64_t lifetime_ns = add_delay_ns(0, static_cast<std::uint64_t>(lifetime));
    if (lifetime_ns > now) return 0;  // nothing is that old yet
    // With a lifetime of 10 ms and now at 25,000,000 ns, the cutoff is 15,000,000, and an entry
    // scheduled exactly then is dropped. A lifetime of 0 or less leaves the cutoff at the maximum,
    // which drops everything.
    cutoff = now - lifetime_ns;
  }
  std::size_t dropped = 0;
  while (!by_scheduled_.empty()) {
    // Copied rather than referenced, because take_slot erases this very element.
    const auto [scheduled_at, order, slot] = *by_scheduled_.begin();
    if (scheduled_at > cutoff) break;
    take_slot(slot);
    ++dropped;
  }
  return dropped;
}

// Due times are not checked, so entries still waiting come out too.
std::vector<RetryEntry> RetryQueue::drain_all() {
  std::vector<RetryEntry> out;
  out.reserve(heap_.size());
  while (!heap_.empty()) out.push_back(take_slot(heap_.front().slot));
  return out;
}

RetryStats RetryQueue::stats() const {
  RetryStats s;
  s.total = heap_.size();
  for (const HeapNode& n : heap_) {
    switch (static_cast<core::MessagePriority>(n.priority)) {
      case core::MessagePriority::Critical: ++s.critical; break;
      case core::MessagePriority::High: ++s.high; break;
      case core::MessagePriority::Medium: ++s.medium; break;
      case core::MessagePriority::Low: ++s.low; break;
    }
  }
  // A parent is never due later than its children, so only the due part of
  // the heap is visited.
  const std::uint64_t now = env_->monotonic_ns();
  std::vector<std::size_t> stack;
  if (!heap_.empty()) stack.push_back(0);
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    if (heap_[i].due_ns > now) continue;
    ++s.due;
    for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) stack.push_back(c);
  }
  return s;
}

}  // namespace kestrane::reliability
