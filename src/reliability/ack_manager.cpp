/*
 * Tracks sent messages until they are acknowledged, evicted or purged. Tracking puts a slot in
 * pending_ and its keys in the ordered sets; sweep moves overdue slots from the deadline and
 * eviction sets to the timed-out set, and a resend moves them back. The set keys are computed from
 * the slot's own fields, so a slot must leave the sets before such a field changes and enter them
 * again afterwards.
 */
#include "reliability/ack_manager.h"

#include <algorithm>
#include <limits>

namespace kestrane::reliability {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Eviction compares these numbers, so a larger enum value means a higher priority.
std::uint8_t rank(core::MessagePriority p) { return static_cast<std::uint8_t>(p); }

// Deadlines are waits within a run: a step of the wall clock neither brings
// them forward nor puts them off.
std::int64_t monotonic_ms(const base::Env& env) { return static_cast<std::int64_t>(env.monotonic_ms()); }

}  // namespace

AckManager::AckManager(std::shared_ptr<base::Env> env, std::uint64_t default_timeout_ms, std::size_t max_pending_acks)
    : env_(std::move(env)), default_timeout_ms_(default_timeout_ms), max_pending_acks_(max_pending_acks) {}

// The time-out is compared with the elapsed time as a signed number, so one of
// 2^63 or more is due at once; a sum past the range never comes due.
std::int64_t AckManager::deadline_of(const PendingAck& a) {
  if (a.timeout_ms > static_cast<std::uint64_t>(kMaxI64)) return kMinI64;
  const auto t = static_cast<std::int64_t>(a.timeout_ms);
  // Only a positive send time can push the sum past the range, and then the subtraction here
  // cannot overflow. Sent at 1,000 with a time-out of 5,000, an entry is due at 6,000.
  if (a.sent_at_ms > 0 && t > kMaxI64 - a.sent_at_ms) return kMaxI64;
  return a.sent_at_ms + t;
}

// A slot is either in timed_out_ or in both other sets, never in all three, which is why a
// timed-out entry cannot be picked for eviction. The order number breaks ties between entries with
// equal times, the earlier tracked first.
void AckManager::index(const AckSlot& s) {
  const PendingAck& a = s.ack;
  if (a.timed_out) {
    timed_out_.emplace(a.sent_at_ms, s.order, a.message_id);
  } else {
    by_deadline_.emplace(deadline_of(a), s.order, a.message_id);
    by_eviction_.emplace(rank(a.priority), a.sent_at_ms, s.order, a.message_id);
  }
}

void AckManager::unindex(const AckSlot& s) {
  const PendingAck& a = s.ack;
  if (a.timed_out) {
    timed_out_.erase({a.sent_at_ms, s.order, a.message_id});
  } else {
    by_deadline_.erase({deadline_of(a), s.order, a.message_id});
    by_eviction_.erase({rank(a.priority), a.sent_at_ms, s.order, a.message_id});
  }
}

void AckManager::erase_slot(std::unordered_map<core::MessageId, AckSlot>::iterator it) {
  // unindex reads the slot to rebuild its keys, so it has to run before the slot is destroyed.
  unindex(it->second);
  pending_.erase(it);
}

std::vector<PendingAck> AckManager::sweep(std::int64_t now_ms) {
  std::vector<PendingAck> due;
  while (!by_deadline_.empty()) {
    // The key is copied, not referenced, because unindex erases the set node it came from. Marking
    // the slot takes it out of by_deadline_, which is what moves the loop on. A deadline equal to
    // now_ms counts as due.
    const auto [deadline, order, id] = *by_deadline_.begin();
    if (deadline > now_ms) break;
    AckSlot& s = pending_.at(id);
    unindex(s);
    s.ack.timed_out = true;
    index(s);
    due.push_back(s.ack);
  }
  return due;
}

std::expected<std::optional<AckEviction>, protocol::ReliabilityError> AckManager::track(
    const core::MessageId& id, std::optional<std::uint64_t> timeout_ms) {
  return track_with_priority(id, timeout_ms, core::MessagePriority::Medium);
}

std::expected<std::optional<AckEviction>, protocol::ReliabilityError> AckManager::track_with_priority(
    const core::MessageId& id, std::optional<std::uint64_t> timeout_ms, core::MessagePriority priority) {
  std::optional<AckEviction> evicted;
  if (pending_.size() >= max_pending_acks_) {
    // Overdue entries are marked (and so count as reported) but never make room.
    sweep(monotonic_ms(*env_));
    // The first key has the lowest rank and, within it, the earliest send time. An equal rank is
    // not displaced: with only Medium entries waiting, a new Medium one is refused.
    if (by_eviction_.empty() || std::get<0>(*by_eviction_.begin()) >= rank(priority))
      return std::unexpected(protocol::ReliabilityError::limit_reached(kAckLimitReached));
    // Copied because erase_slot removes the set node that holds this id.
    const core::MessageId victim = std::get<3>(*by_eviction_.begin());
    auto it = pending_.find(victim);
    evicted = AckEviction{victim, it->second.ack.priority};
    erase_slot(it);
  }
  // Tracking an id again starts afresh, with no retries, a new send time and a new order number.
  if (auto it = pending_.find(id); it != pending_.end()) erase_slot(it);
  AckSlot s{PendingAck{id, timeout_ms.value_or(default_timeout_ms_), 0, monotonic_ms(*env_), priority, false},
         next_order_++};
  // Must come before the emplace below, which moves the slot's contents away.
  index(s);
  pending_.emplace(id, std::move(s));
  return evicted;
}

// A timed-out entry is still found here until it is purged, so a late acknowledgement settles it
// as well.
std::optional<PendingAck> AckManager::acknowledge(const core::MessageId& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingAck a = it->second.ack;
  erase_slot(it);
  return a;
}

std::vector<PendingAck> AckManager::check_timeouts() { return sweep(monotonic_ms(*env_)); }

void AckManager::mark_retried(const core::MessageId& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  AckSlot& s = it->second;
  // Uses the old send time and mark to find the keys; after the changes below the erase would miss
  // them and leave stale ones behind.
  unindex(s);
  ++s.ack.retry_count;  // wraps, as the count of a tracked resend may
  s.ack.sent_at_ms = monotonic_ms(*env_);
  s.ack.timed_out = false;
  index(s);
}

void AckManager::set_retry_count(const core::MessageId& id, std::uint32_t count) {
  // The count is part of no set key, so the slot need not be indexed again.
  if (auto it = pending_.find(id); it != pending_.end()) it->second.ack.retry_count = count;
}

void AckManager::purge_timed_out(std::int64_t max_age_ms) {
  const std::int64_t age = std::max<std::int64_t>(max_age_ms, 0);
  const std::int64_t now = monotonic_ms(*env_);
  // With now at 100,000 and an age of 60,000 the cutoff is 40,000: an entry last sent at 40,000
  // goes, one sent at 40,001 stays. The comparison is written so that neither side can overflow.
  const std::int64_t cutoff = now < kMinI64 + age ? kMinI64 : now - age;
  while (!timed_out_.empty()) {
    const auto [sent_at, order, id] = *timed_out_.begin();
    if (sent_at > cutoff) break;
    erase_slot(pending_.find(id));
  }
}

std::vector<protocol::TimedOutAck> AckManager::collect_timeouts() {
  std::vector<protocol::TimedOutAck> out;
  // Marking changes neither the send time nor the time-out, so the deadline comes out as sweep saw
  // it. Entries reported here are not reported again by check_timeouts unless they are resent.
  for (const PendingAck& a : check_timeouts()) out.push_back({a.message_id, deadline_of(a), a.retry_count});
  return out;
}

std::optional<PendingAck> AckManager::get(const core::MessageId& id) const {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second.ack;
}

}  // namespace kestrane::reliability
