/*
 * Tracks frames that await the host's verdict and turns each outcome into success and failure
 * counts. A wait sits in two indexes, by_id for verdicts and by_age for expiry, and WaitTable
 * changes both together. The pending_ lock is always released before the metrics_ lock is taken,
 * and removal from the table decides which caller counts the outcome.
 */
#include "transport/confirmation_tracker.h"

#include <algorithm>
#include <limits>

namespace kestrane::transport {
namespace {

constexpr std::uint32_t kConfirmMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Compares before adding, so the sum cannot wrap: with a one below the maximum and b = 3, a
// exceeds max - 3 and the result is the maximum.
std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) { return a > kConfirmMaxU32 - b ? kConfirmMaxU32 : a + b; }

}  // namespace

void add_link_outcomes(TransportMetrics& m, std::uint32_t successes, std::uint32_t failures) {
  m.messages_sent = add_sat(m.messages_sent, successes);
  m.messages_failed = add_sat(m.messages_failed, failures);
  // The sum is 64 bits wide because two full 32-bit counts would overflow. With 3 sent and 1
  // failed, the ratio is 0.75 and the loss 0.25; with no outcomes the rates stay untouched, which
  // avoids dividing by zero.
  const std::uint64_t total = std::uint64_t{m.messages_sent} + m.messages_failed;
  if (total == 0) return;
  const float share = static_cast<float>(m.messages_sent) / static_cast<float>(total);
  m.delivery_ratio = std::min(1.0f, share);
  m.loss_rate = std::clamp(1.0f - share, 0.0f, 1.0f);
}

// The id must not be present already, or the two indexes would disagree; await() erases it first.
// The order number keeps waits with equal times distinct and in arrival order.
void ConfirmationTracker::WaitTable::insert(const std::string& id, std::uint64_t now_ns) {
  const Wait wait{now_ns, next_order++};
  ById::iterator it;
  if (ById::node_type node = spare_ids.take(); node.empty()) {
    it = by_id.emplace(id, wait).first;
  } else {
    node.key() = id;
    node.mapped() = wait;
    it = by_id.insert(std::move(node)).position;
  }
  // by_age points at the key inside the map node, which stays in place when the map rehashes. The
  // hint is the end because new waits are normally the youngest.
  spare_ages.insert(by_age, by_age.end(), {wait.since_ns, wait.order, &it->first});
}

bool ConfirmationTracker::WaitTable::erase(const std::string& id) {
  auto it = by_id.find(id);
  if (it == by_id.end()) return false;
  // The age entry goes first, while the key it points to is still in the map. The id argument may
  // be that very key, as in expire(), so it is not read after the look-up.
  spare_ages.erase(by_age, {it->second.since_ns, it->second.order, &it->first});
  spare_ids.retire(by_id, it);
  return true;
}

void ConfirmationTracker::WaitTable::clear() {
  by_age.clear();
  by_id.clear();
}

void ConfirmationTracker::await(const std::string& message_id, std::uint64_t now_ns) {
  auto t = base::lock_or_recover(pending_);
  t->erase(message_id);
  t->insert(message_id, now_ns);
}

bool ConfirmationTracker::confirm(const std::string& message_id) {
  if (!base::lock_or_recover(pending_)->erase(message_id)) return false;
  add_link_outcomes(*base::lock_or_recover(metrics_), 1, 0);
  return true;
}

bool ConfirmationTracker::fail(const std::string& message_id) {
  if (!base::lock_or_recover(pending_)->erase(message_id)) return false;
  add_link_outcomes(*base::lock_or_recover(metrics_), 0, 1);
  return true;
}

std::uint32_t ConfirmationTracker::count_failures(std::uint64_t n) {
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kConfirmMaxU32));
  if (count != 0) add_link_outcomes(*base::lock_or_recover(metrics_), 0, count);
  return count;
}

std::uint32_t ConfirmationTracker::expire(std::uint64_t now_ns, std::uint64_t timeout_ns, bool strictly) {
  std::uint64_t removed = 0;
  {
    auto t = base::lock_or_recover(pending_);
    // The oldest wait comes first, so the loop ends at the first one too young. With a timeout of
    // 30, an age of exactly 30 expires unless strictly is set; a start later than now counts as
    // age 0.
    while (!t->by_age.empty()) {
      const auto [since, order, id] = *t->by_age.begin();
      const std::uint64_t age = now_ns > since ? now_ns - since : 0;
      if (strictly ? age <= timeout_ns : age < timeout_ns) break;
      t->erase(*id);
      ++removed;
    }
  }
  return count_failures(removed);
}

std::uint32_t ConfirmationTracker::fail_all() {
  std::uint64_t removed = 0;
  {
    auto t = base::lock_or_recover(pending_);
    removed = t->by_id.size();
    t->clear();
  }
  return count_failures(removed);
}

std::size_t ConfirmationTracker::pending() const { return base::lock_or_recover(pending_)->by_id.size(); }

}  // namespace kestrane::transport
