/*
 * Keeps undecryptable messages in one queue per peer, bounded by age and by count and bytes, both
 * per peer and overall. A sequence number ties each entry to its peer queue, the global arrival
 * order and the live set. Admission expires old entries, skips duplicates, then evicts or refuses
 * as the overflow policy says before it appends. Removal leaves the entry's arrival reference
 * behind, and that is discarded once it reaches the front. The running totals are adjusted by
 * hand, so code that adds or removes entries must update all of them.
 */
#include "protocol/decryption_queue.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace kestrane::protocol {
namespace {

// Caps how many aged-out messages one enqueue may sweep from the whole queue, so a large backlog
// is cleared over several calls.
constexpr std::uint64_t kAdmissionSweepBudget = 64;
constexpr std::size_t kSpikeThreshold = 24;
constexpr std::uint64_t kMsNs = 1'000'000;

// Adds without wrapping: a sum past the 64-bit maximum stays at the maximum, so a huge size still
// compares as over budget.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Subtracts without wrapping below zero, which would otherwise turn a small mismatch into an
// enormous count or age.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::string num(std::uint64_t v) { return std::to_string(v); }

std::string_view policy_name(OverflowPolicy p) { return p == OverflowPolicy::DropOldest ? "DropOldest" : "DropNewest"; }

}  // namespace

// These strings form part of the drop_count keys, so changing one changes the key callers must
// look up.
std::string_view queue_limit_name(QueueLimit limit) {
  switch (limit) {
    case QueueLimit::PerPeer: return "per_peer";
    case QueueLimit::Global: return "global";
    case QueueLimit::PerPeerBytes: return "per_peer_bytes";
    case QueueLimit::GlobalBytes: return "global_bytes";
  }
  return "per_peer";
}

std::string_view drop_reason_code(DropReason reason) {
  switch (reason) {
    case DropReason::OverflowDropOldest: return "overflow_drop_oldest";
    case DropReason::OverflowDropNewest: return "overflow_drop_newest";
    case DropReason::TtlExpired: return "ttl_expired";
  }
  return "ttl_expired";
}

// Sums string and binary lengths only, with no struct overhead. Enqueue charges this amount and
// removal recomputes it to refund it, so a held message must not change size in between or the
// byte totals drift.
std::uint64_t approx_message_size(const core::Message& m) {
  std::uint64_t s = m.sender.as_str().size() + m.recipient.as_str().size() + m.app_id.as_str().size() + m.content.size();
  if (m.binary_content) s += m.binary_content->size();
  for (const auto& [k, v] : m.metadata) s += k.size() + v.size();
  if (m.media_metadata) {
    s += m.media_metadata->mime_type.size() + m.media_metadata->file_name.size();
    if (m.media_metadata->thumbnail_base64) s += m.media_metadata->thumbnail_base64->size();
  }
  return s;
}

// An entry is out once its age equals the TTL: with 5 ms, one received at 1,000,000 ns goes at
// 6,000,000 ns. A TTL of 0 ages out everything at once. A receive time later than now counts as
// age 0.
bool DecryptionQueue::aged_out(const PendingDecryptEntry& e, std::uint64_t now_ns) const {
  const std::uint64_t age = sub_floor(now_ns, e.received_at_ns);
  // Dividing first avoids overflow in the conversion to nanoseconds; a TTL too large to convert
  // becomes the maximum, which is in effect no expiry.
  const std::uint64_t ttl_ns = config_.pending_ttl_ms > std::numeric_limits<std::uint64_t>::max() / kMsNs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : config_.pending_ttl_ms * kMsNs;
  return age >= ttl_ns;
}

EnqueueOutcome DecryptionQueue::enqueue(const std::string& peer, const core::Message& message,
                                        std::optional<core::TransportType> received_via, std::uint64_t now_ns) {
  const std::string id = core::display_message_id(message.id);
  EnqueueOutcome out;
  // Shared exit for each refusal. It fills the same out that has been collecting expired and
  // evicted messages, so the caller still receives those along with the refused one.
  auto refuse = [&](QueueLimit limit) {
    report_drop(DropReason::OverflowDropNewest, limit, peer, id, config_.overflow_policy);
    out.refused.emplace(message, DropReason::OverflowDropNewest);
    out.accepted = false;
    return std::move(out);
  };

  // Expiry runs before the duplicate check and the limits, so an aged-out copy does not block a
  // fresh one and dead entries do not cause evictions.
  for (auto& d : expire_peer(peer, now_ns)) out.evicted.push_back(std::move(d));
  for (auto& d : expire_global(now_ns, kAdmissionSweepBudget)) out.evicted.push_back(std::move(d));

  // A message already held for this peer is left where it is, with its original arrival time. The
  // outcome then has accepted false and refused empty, which is how a caller tells a duplicate
  // from a refusal.
  if (auto it = queues_.find(peer); it != queues_.end()) {
    for (const auto& e : it->second)
      if (e.message_id == id) return out;
  }

  // A message bigger than a whole byte budget could never fit, so it is refused before any
  // eviction; otherwise the loops below would empty the queue for nothing.
  const std::uint64_t s = approx_message_size(message);
  if (s > config_.max_pending_bytes_per_peer) return refuse(QueueLimit::PerPeerBytes);
  if (s > config_.max_pending_bytes_global) return refuse(QueueLimit::GlobalBytes);
  const bool drop_oldest = config_.overflow_policy == OverflowPolicy::DropOldest;

  // The peer's own limits come before the global ones, because evicting its oldest entries also
  // lowers the global totals and may spare other peers.
  if (peer_count(peer) >= config_.max_pending_per_peer) {
    note_overflow_hit(peer, config_.max_pending_per_peer);
    if (!drop_oldest) return refuse(QueueLimit::PerPeer);
    if (!evict_peer_head(peer, QueueLimit::PerPeer, out.evicted)) {
      report_eviction_failure(QueueLimit::PerPeer, peer, id, "drop_oldest failed to evict per-peer oldest");
      return refuse(QueueLimit::PerPeer);
    }
    if (peer_count(peer) >= config_.max_pending_per_peer) {
      report_eviction_failure(QueueLimit::PerPeer, peer, id, "per-peer limit still saturated after eviction");
      return refuse(QueueLimit::PerPeer);
    }
  }

  // One eviction may not free enough bytes, so this repeats. With a budget of 1000, entries of
  // 400, 300 and 200 held and 250 arriving, 1150 is over; dropping the 400 gives 750, which fits.
  if (add_sat(peer_bytes(peer), s) > config_.max_pending_bytes_per_peer) {
    note_overflow_hit(peer, config_.max_pending_per_peer);
    if (!drop_oldest) return refuse(QueueLimit::PerPeerBytes);
    while (add_sat(peer_bytes(peer), s) > config_.max_pending_bytes_per_peer) {
      if (!evict_peer_head(peer, QueueLimit::PerPeerBytes, out.evicted)) {
        report_eviction_failure(QueueLimit::PerPeerBytes, peer, id,
                                "drop_oldest failed to evict per-peer oldest for byte budget");
        return refuse(QueueLimit::PerPeerBytes);
      }
    }
  }

  if (total_count_ >= config_.max_pending_global) {
    KLOG_WARN(kDecryptionQueueTarget, "Pending encrypted queue at global pressure limit",
              {"queue_size", num(total_count_)}, {"global_limit", num(config_.max_pending_global)});
    if (!drop_oldest) return refuse(QueueLimit::Global);
    // Under DropOldest the victim is the oldest arrival of any peer, not necessarily the sender of
    // the new message.
    while (total_count_ >= config_.max_pending_global) {
      auto gone = evict_global_oldest(QueueLimit::Global);
      if (!gone) {
        report_eviction_failure(QueueLimit::Global, peer, id, "drop_oldest failed to evict global oldest");
        if (total_count_ < config_.max_pending_global) break;
        return refuse(QueueLimit::Global);
      }
      // evict_global_oldest has already counted and logged the drop, so only the message is handed
      // on here.
      out.evicted.emplace_back(std::move(gone->message), DropReason::OverflowDropOldest);
    }
  }

  if (add_sat(total_bytes_, s) > config_.max_pending_bytes_global) {
    KLOG_WARN(kDecryptionQueueTarget, "Pending encrypted queue at global byte budget", {"queue_bytes", num(total_bytes_)},
              {"global_bytes_limit", num(config_.max_pending_bytes_global)});
    if (!drop_oldest) return refuse(QueueLimit::GlobalBytes);
    while (add_sat(total_bytes_, s) > config_.max_pending_bytes_global) {
      auto gone = evict_global_oldest(QueueLimit::GlobalBytes);
      if (!gone) {
        report_eviction_failure(QueueLimit::GlobalBytes, peer, id,
                                "drop_oldest failed to evict global oldest for byte budget");
        if (add_sat(total_bytes_, s) <= config_.max_pending_bytes_global) break;
        return refuse(QueueLimit::GlobalBytes);
      }
      out.evicted.emplace_back(std::move(gone->message), DropReason::OverflowDropOldest);
    }
  }

  // Sequences only increase, so they give arrival order and identify an entry even if the same
  // message id is queued again later.
  const std::uint64_t seq = next_sequence_++;
  // The queue, arrival order, live set and totals must change together here, because
  // check_invariants compares them a few lines below.
  queues_[peer].push_back(PendingDecryptEntry{message, peer, id, now_ns, seq, received_via});
  global_order_.push_back(GlobalOrderRef{peer, id, seq});
  live_sequences_.insert(seq);
  total_count_ = add_sat(total_count_, 1);
  total_bytes_ = add_sat(total_bytes_, s);
  peer_bytes_[peer] = add_sat(peer_bytes_[peer], s);
  gauge_count_ = total_count_;
  // Evictions from the peer's queue above may have left dead references at the front of the
  // arrival order.
  prune_global_order();
  check_invariants("enqueue");

  // Last check of the hard bounds against the real totals; when one is exceeded, the entry just
  // added is taken out again by its sequence and the message is refused.
  const bool global_over = total_count_ > config_.max_pending_global || total_bytes_ > config_.max_pending_bytes_global;
  if (!global_over && peer_count(peer) <= config_.max_pending_per_peer &&
      peer_bytes(peer) <= config_.max_pending_bytes_per_peer) {
    out.accepted = true;
    return out;
  }
  const QueueLimit l = global_over ? QueueLimit::Global : QueueLimit::PerPeer;
  (void)remove_by_sequence(peer, seq);
  report_eviction_failure(l, peer, id, "post-insert hard-bound check failed; rolled back enqueue");
  return refuse(l);
}

// Removes first and reports afterwards, so the queue size in the log is the size without the
// evicted entry.
bool DecryptionQueue::evict_peer_head(const std::string& peer, QueueLimit limit, std::vector<DroppedMessage>& evicted) {
  auto it = queues_.find(peer);
  if (it == queues_.end() || it->second.empty()) return false;
  auto gone = remove_by_sequence(peer, it->second.front().sequence);
  if (!gone) return false;
  report_drop(DropReason::OverflowDropOldest, limit, gone->peer_id, gone->message_id, config_.overflow_policy);
  evicted.emplace_back(std::move(gone->message), DropReason::OverflowDropOldest);
  return true;
}

// The common removal path for expiry and eviction. It returns nothing and changes nothing if the
// peer or sequence is unknown. It does not touch global_order_: callers pop the reference
// themselves or leave it for prune_global_order.
std::optional<PendingDecryptEntry> DecryptionQueue::remove_by_sequence(const std::string& peer, std::uint64_t sequence) {
  auto it = queues_.find(peer);
  if (it == queues_.end()) return std::nullopt;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](const PendingDecryptEntry& e) { return e.sequence == sequence; });
  if (pos == list.end()) return std::nullopt;
  PendingDecryptEntry entry = std::move(*pos);
  list.erase(pos);
  live_sequences_.erase(sequence);
  // Measured on the moved-out entry, since the slot it came from is already erased.
  const std::uint64_t s = approx_message_size(entry.message);
  total_count_ = sub_floor(total_count_, 1);
  total_bytes_ = sub_floor(total_bytes_, s);
  if (auto b = peer_bytes_.find(peer); b != peer_bytes_.end()) b->second = sub_floor(b->second, s);
  gauge_count_ = total_count_;
  // An emptied peer is dropped from all the per-peer maps, so they do not grow with every peer
  // ever seen. Its overflow hits therefore start again from zero.
  if (list.empty()) {
    queues_.erase(it);
    peer_bytes_.erase(peer);
    overflow_hits_.erase(peer);
  }
  return entry;
}

// Only the front is cleaned. A dead reference behind a live one stays until the live one goes,
// which avoids searching the middle of the deque.
void DecryptionQueue::prune_global_order() {
  while (!global_order_.empty() && !live_sequences_.contains(global_order_.front().sequence)) global_order_.pop_front();
}

std::vector<DroppedMessage> DecryptionQueue::expire_peer(const std::string& peer, std::uint64_t now_ns) {
  std::vector<DroppedMessage> result;
  // Sequences are collected first because remove_by_sequence erases from the very deque being
  // walked, and may erase the whole queue.
  std::vector<std::uint64_t> sequences;
  if (auto it = queues_.find(peer); it != queues_.end()) {
    for (const auto& e : it->second) {
      // Entries are appended in arrival order, so the first one still young enough means the rest
      // are too.
      if (!aged_out(e, now_ns)) break;
      sequences.push_back(e.sequence);
    }
  }
  for (std::uint64_t seq : sequences) {
    auto gone = remove_by_sequence(peer, seq);
    if (!gone) continue;
    report_drop(DropReason::TtlExpired, std::nullopt, gone->peer_id, gone->message_id, config_.overflow_policy);
    result.emplace_back(std::move(gone->message), DropReason::TtlExpired);
  }
  if (result.size() > kSpikeThreshold)
    KLOG_WARN(kDecryptionQueueTarget, "Pending encrypted message TTL eviction spike", {"peer_id", peer},
              {"expired", num(result.size())}, {"ttl_ms", num(config_.pending_ttl_ms)});
  prune_global_order();
  return result;
}

std::vector<DroppedMessage> DecryptionQueue::expire_global(std::uint64_t now_ns, std::uint64_t budget) {
  std::vector<DroppedMessage> result;
  // The budget counts expired messages only; skipping a dead reference does not use it up.
  while (result.size() < budget) {
    prune_global_order();
    if (global_order_.empty()) break;
    const GlobalOrderRef head = global_order_.front();
    const PendingDecryptEntry* found = nullptr;
    if (live_sequences_.contains(head.sequence)) {
      if (auto it = queues_.find(head.peer_id); it != queues_.end()) {
        for (const auto& e : it->second)
          if (e.sequence == head.sequence) found = &e;
      }
    }
    if (!found) {
      global_order_.pop_front();
      continue;
    }
    // The front is the oldest live arrival, so nothing behind it needs checking once it is still
    // within the TTL.
    if (!aged_out(*found, now_ns)) break;
    auto gone = remove_by_sequence(head.peer_id, head.sequence);
    global_order_.pop_front();
    if (!gone) continue;
    report_drop(DropReason::TtlExpired, std::nullopt, gone->peer_id, gone->message_id, config_.overflow_policy);
    result.emplace_back(std::move(gone->message), DropReason::TtlExpired);
  }
  if (result.size() > kSpikeThreshold)
    KLOG_WARN(kDecryptionQueueTarget, "Pending encrypted message TTL eviction spike", {"expired", num(result.size())},
              {"ttl_ms", num(config_.pending_ttl_ms)});
  return result;
}

std::optional<PendingDecryptEntry> DecryptionQueue::evict_global_oldest(QueueLimit limit) {
  prune_global_order();
  if (global_order_.empty()) return std::nullopt;
  // Moved out before the pop, since the peer and sequence are needed after the deque slot is gone.
  const GlobalOrderRef head = std::move(global_order_.front());
  global_order_.pop_front();
  if (!live_sequences_.contains(head.sequence)) return std::nullopt;
  auto gone = remove_by_sequence(head.peer_id, head.sequence);
  if (!gone) {
    KLOG_WARN(kDecryptionQueueTarget, "Failed to evict pending message by global order reference",
              {"peer_id", head.peer_id}, {"message_id", head.message_id}, {"sequence", num(head.sequence)});
    return std::nullopt;
  }
  report_drop(DropReason::OverflowDropOldest, limit, gone->peer_id, gone->message_id, OverflowPolicy::DropOldest);
  return gone;
}

std::vector<PendingDecryptEntry> DecryptionQueue::drain_for_peer(const std::string& peer, std::uint64_t now_ns) {
  (void)expire_peer(peer, now_ns);
  // Looked up after the expiry above, which may have erased this peer's queue altogether.
  auto it = queues_.find(peer);
  if (it == queues_.end()) return {};
  // Takes the whole queue at once rather than entry by entry, so the live set and totals are
  // settled in the loop below. The peer's arrival references go stale and are pruned as they reach
  // the front.
  std::deque<PendingDecryptEntry> list = std::move(it->second);
  queues_.erase(it);
  for (const auto& e : list) {
    live_sequences_.erase(e.sequence);
    total_count_ = sub_floor(total_count_, 1);
    total_bytes_ = sub_floor(total_bytes_, approx_message_size(e.message));
  }
  peer_bytes_.erase(peer);
  overflow_hits_.erase(peer);
  gauge_count_ = total_count_;
  prune_global_order();
  check_invariants("drain_for_peer");
  return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

std::uint64_t DecryptionQueue::peer_bytes(const std::string& peer) const {
  auto it = peer_bytes_.find(peer);
  return it == peer_bytes_.end() ? 0 : it->second;
}

std::size_t DecryptionQueue::peer_count(const std::string& peer) const {
  auto it = queues_.find(peer);
  return it == queues_.end() ? 0 : it->second.size();
}

std::uint32_t DecryptionQueue::overflow_hits(const std::string& peer) const {
  auto it = overflow_hits_.find(peer);
  return it == overflow_hits_.end() ? 0 : it->second;
}

// The map is keyed by std::string, so the view is copied for the lookup; a key that was never
// counted gives 0.
std::uint64_t DecryptionQueue::drop_count(std::string_view key) const {
  auto it = drop_counts_.find(std::string(key));
  return it == drop_counts_.end() ? 0 : it->second;
}

// Recounts the queues and byte map and compares them with the live set, the gauge and the running
// totals. A mismatch is counted and logged but not repaired. The walk covers every peer with held
// messages, on each successful insert and drain.
void DecryptionQueue::check_invariants(std::string_view context) {
  std::uint64_t per_peer_sum = 0, bytes_sum = 0;
  for (const auto& [peer, list] : queues_) per_peer_sum += list.size();
  for (const auto& [peer, bytes] : peer_bytes_) bytes_sum += bytes;
  if (per_peer_sum == total_count_ && live_sequences_.size() == total_count_ && gauge_count_ == total_count_ &&
      bytes_sum == total_bytes_)
    return;
  invariant_violations_ = add_sat(invariant_violations_, 1);
  KLOG_WARN(kDecryptionQueueTarget, "Pending queue invariant violation detected", {"context", std::string(context)},
            {"per_peer_sum", num(per_peer_sum)}, {"live_count", num(live_sequences_.size())},
            {"current_gauge", num(gauge_count_)}, {"total", num(total_count_)},
            {"violations", num(invariant_violations_)});
}

void DecryptionQueue::report_drop(DropReason reason, std::optional<QueueLimit> limit, const std::string& peer,
                                  const std::string& message_id, OverflowPolicy policy) {
  // A drop without a limit is an expiry, giving the key "ttl_expired:ttl"; an eviction at the
  // peer's count limit gives "overflow_drop_oldest:per_peer".
  const std::string limit_name(limit ? queue_limit_name(*limit) : std::string_view("ttl"));
  const std::string code(drop_reason_code(reason));
  std::uint64_t& n = drop_counts_[code + ":" + limit_name];
  n = add_sat(n, 1);
  KLOG_DEBUG(kDecryptionQueueTarget, "Dropped pending encrypted message", {"reason", code}, {"peer_id", peer},
             {"message_id", message_id}, {"queue_size", num(total_count_)}, {"limit_triggered", limit_name},
             {"overflow_policy", std::string(policy_name(policy))});
  // Warns on the first drop for a key and then on each hundredth, so a flood does not fill the
  // log; the debug line above still records each one.
  if (n == 1 || n % 100 == 0)
    KLOG_WARN(kDecryptionQueueTarget, "Pending encrypted message drops continuing", {"reason", code},
              {"limit_triggered", limit_name}, {"drops", num(n)}, {"queue_size", num(total_count_)});
}

void DecryptionQueue::report_eviction_failure(QueueLimit limit, const std::string& peer, const std::string& message_id,
                                              std::string_view detail) {
  eviction_failures_ = add_sat(eviction_failures_, 1);
  const std::uint64_t n = eviction_failures_;
  const std::string limit_name(queue_limit_name(limit));
  // The first failure and each tenth are warnings, the others debug lines. The count is shared by
  // all peers and limits.
  if (n == 1 || n % 10 == 0)
    KLOG_WARN(kDecryptionQueueTarget, "Pending queue eviction failure detected", {"limit_triggered", limit_name},
              {"peer_id", peer}, {"message_id", message_id}, {"failures", num(n)}, {"detail", std::string(detail)},
              {"queue_size", num(total_count_)});
  else
    KLOG_DEBUG(kDecryptionQueueTarget, "Pending queue eviction failure detected", {"limit_triggered", limit_name},
               {"peer_id", peer}, {"message_id", message_id}, {"detail", std::string(detail)});
}

void DecryptionQueue::note_overflow_hit(const std::string& peer, std::uint64_t per_peer_limit) {
  std::uint32_t& n = overflow_hits_[peer];
  // Stops at the 32-bit maximum instead of wrapping to zero. That maximum, 4294967295, is not a
  // multiple of 10, so a saturated counter no longer triggers the warning below.
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  if (n % 10 == 0)
    KLOG_WARN(kDecryptionQueueTarget, "Peer repeatedly hitting pending queue limits", {"peer_id", peer},
              {"overflow_hits", num(n)}, {"per_peer_limit", num(per_peer_limit)});
}

}  // namespace kestrane::protocol
