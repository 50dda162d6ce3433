/*
 * Holds messages per recipient while they wait for a session, and bounds them by count, bytes and
 * age. With a store attached, queueing also writes a record, which eviction, dropping and expiry
 * delete before they report a failure. The time the first message falls due is kept beside the
 * lists: adding can just lower it, while removing messages or setting a new lifetime calls for a
 * fresh scan. bind() must come before queue(), which needs the clock and the id source.
 */
#include "delivery/pending_session_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/panic.h"
#include "persistence/persist_gate.h"
#include "persistence/queue_entry_clearing.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/session_events.h"
#include "reliability/record_order.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kPendingSessionQueueTarget = "kestrane::protocol";

// Nothing when the time leaves the i64 range of milliseconds.
std::optional<std::int64_t> pending_unix_ms(const base::UtcDateTime& t) {
  // One second is kept free at each end, so that s * 1000 plus up to 999 ms cannot overflow.
  const std::int64_t s = t.unix_seconds();
  if (s > std::numeric_limits<std::int64_t>::max() / 1000 - 1 || s < std::numeric_limits<std::int64_t>::min() / 1000 + 1)
    return std::nullopt;
  return s * 1000 + static_cast<std::int64_t>(t.nanos() / 1'000'000);
}

std::uint64_t pending_total_bytes(const PendingSessionQueue::Lists& lists) {
  std::uint64_t sum = 0;
  for (const auto& [peer, list] : lists) {
    for (const auto& m : list) sum += m.encoded_size;
  }
  return sum;
}

struct PendingQueuedAtKey {
  const base::UtcDateTime& operator()(const core::PendingMessage& m) const { return m.queued_at; }
};
struct PendingIdTextKey {
  std::string operator()(const core::PendingMessage& m) const { return m.message_id.to_string(); }
};

}  // namespace

// An empty context source turns off the stored records and an empty event sink the events; the
// lists still work in memory. The context is asked for anew at each use, so the store it names at
// that moment is the one used.
void PendingSessionQueue::bind(base::Env& env, ContextSource context, EventSink events) {
  env_ = &env;
  context_ = std::move(context);
  events_ = std::move(events);
}

std::size_t PendingSessionQueue::size() const {
  std::size_t n = 0;
  for (const auto& [peer, list] : lists_) n += list.size();
  return n;
}

void PendingSessionQueue::assign(Lists lists) {
  lists_ = std::move(lists);
  collect_earliest_deadline();
}

void PendingSessionQueue::set_lifetime_ms(std::uint64_t lifetime_ms) {
  lifetime_ms_ = lifetime_ms;
  // A new lifetime shifts the deadlines, perhaps to a later time, which note_deadline could not
  // record.
  collect_earliest_deadline();
}

std::optional<std::int64_t> PendingSessionQueue::deadline_of(const core::PendingMessage& m) const {
  const std::optional<std::int64_t> at = pending_unix_ms(m.queued_at);
  if (!at) return std::nullopt;
  // No deadline when the sum would pass the signed maximum. The max with 0 keeps the subtraction
  // in range for times before 1970. Queued at 1,000 with a lifetime of 600,000, a message falls
  // due at 601,000.
  if (lifetime_ms_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(*at, 0)))
    return std::nullopt;
  return *at + static_cast<std::int64_t>(lifetime_ms_);
}

void PendingSessionQueue::note_deadline(const core::PendingMessage& m) {
  const auto deadline = deadline_of(m);
  // Moves the earliest deadline down, never up, so it suits adding a message and not removing one.
  if (deadline && (!earliest_deadline_ms_ || *deadline < *earliest_deadline_ms_)) earliest_deadline_ms_ = deadline;
}

void PendingSessionQueue::persist(std::string_view recipient, const core::PendingMessage& m) const {
  if (!context_) return;
  const persistence::PersistContext ctx = context_();
  if (!ctx.state_store) return;
  std::string json;
  base::json::Writer w(json);
  w.begin_object();
  // The record key is the message id alone, so the recipient has to be stored within the record.
  w.key("recipient");
  w.string(recipient);
  w.key("message");
  m.serialize(w);
  w.end_object();
  if (auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, persistence::kPendingMessageKeyType,
                                                               m.message_id.to_string(), base::as_bytes(json));
      !stored) {
    KLOG_WARN(kPendingSessionQueueTarget, "Failed to persist pending message", {"message_id", m.message_id.to_string()},
              {"error", stored.error().display()});
  }
}

void PendingSessionQueue::clear_record(const core::MessageId& id) const {
  if (!context_) return;
  persistence::clear_pending_message_entry(context_(), id);
}

void PendingSessionQueue::deliver(protocol::ProtocolEvent event) const {
  if (events_) events_(std::move(event));
}

void PendingSessionQueue::fail(const core::PendingMessage& m, std::string_view reason) const {
  deliver(protocol::event::MessageFailed{m.message_id.to_string(), std::string(reason), 0});
}

std::expected<core::MessageId, protocol::ProtocolError> PendingSessionQueue::queue(std::string_view recipient,
                                                                         core::PendingMessage message,
                                                                         std::string_view source) {
  if (!env_) throw Panic("the pending-session queue was used before it was bound");
  // A message that already has an id and a queue time keeps them, so queueing it again does not
  // renew its lifetime.
  if (message.message_id.is_nil()) message.message_id = base::Uuid::new_v4(*env_);
  if (message.queued_at == base::UtcDateTime{}) message.queued_at = base::UtcDateTime::from_unix_ms(env_->wall_clock_ms());
  const std::string id_text = message.message_id.to_string();
  KLOG_DEBUG(kPendingSessionQueueTarget, "Message queued pending session establishment",
             {"recipient", std::string(recipient)}, {"message_id", id_text}, {"source", std::string(source)});
  message.encoded_size = message.to_json().size();
  // A message that alone exceeds a recipient's share would evict everything
  // queued for it and still not fit: it is refused instead.
  if (message.encoded_size > kPendingPerRecipientBytes) {
    // Returned before the lists are touched, so a refusal evicts nothing.
    return std::unexpected(protocol::ProtocolError::invalid_argument(
        fmt::format("Message too large for the pending session queue: {} bytes, at most {}", message.encoded_size,
                    kPendingPerRecipientBytes)));
  }

  std::vector<core::PendingMessage> evicted;
  auto& own = lists_[std::string(recipient)];
  while (own.size() >= kPendingPerRecipientCount) {
    evicted.push_back(std::move(own.front()));
    own.erase(own.begin());
  }
  std::uint64_t own_bytes = 0;
  for (const auto& m : own) own_bytes += m.encoded_size;
  // The front of the list goes first until the new message fits: with a share of 100, 90 held and
  // 20 to add, messages leave until at most 80 remain.
  while (!own.empty() && own_bytes + message.encoded_size > kPendingPerRecipientBytes) {
    own_bytes -= std::min(own_bytes, own.front().encoded_size);
    evicted.push_back(std::move(own.front()));
    own.erase(own.begin());
  }
  // Now the limit over all recipients: what is evicted can belong to someone else. evict_oldest
  // may also erase the list that own refers to, so own must not be used from here on.
  while (size() >= kPendingTotalCount) {
    auto oldest = evict_oldest();
    if (!oldest) break;
    evicted.push_back(std::move(oldest->second));
  }
  std::uint64_t all_bytes = pending_total_bytes(lists_);
  while (all_bytes + message.encoded_size > kPendingTotalBytes) {
    auto oldest = evict_oldest();
    if (!oldest) break;
    all_bytes -= std::min(all_bytes, oldest->second.encoded_size);
    evicted.push_back(std::move(oldest->second));
  }

  const core::MessageId id = message.message_id;
  note_deadline(message);
  // Looked up afresh, as eviction may have erased this recipient's emptied list. The message is
  // copied because persist still reads it.
  lists_[std::string(recipient)].push_back(message);
  persist(recipient, message);
  // Reported after the new message is in the list and its record was attempted, so a receiver of
  // these events finds it queued.
  for (const auto& m : evicted) {
    clear_record(m.message_id);
    fail(m, pending_reason::kCapacity);
  }
  if (!evicted.empty()) collect_earliest_deadline();
  KLOG_DEBUG(kPendingSessionQueueTarget, "Queued message pending session establishment",
             {"recipient", std::string(recipient)}, {"message_id", id_text});
  return id;
}

std::optional<core::PendingMessage> PendingSessionQueue::remove_at(std::string_view recipient, std::size_t position) {
  auto it = lists_.find(recipient);
  if (it == lists_.end() || position >= it->second.size()) return std::nullopt;
  core::PendingMessage out = std::move(it->second[position]);
  it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(position));
  // An emptied list is erased with its key, which ends references and iterators to it. The record
  // and the earliest deadline are the caller's to update.
  if (it->second.empty()) lists_.erase(it);
  return out;
}

std::optional<std::pair<std::string, core::PendingMessage>> PendingSessionQueue::evict_oldest() {
  auto slot = reliability::find_oldest_pending_session_message(lists_, PendingQueuedAtKey{}, PendingIdTextKey{});
  if (!slot) return std::nullopt;
  auto removed = remove_at(slot->peer_id, slot->index);
  if (!removed) return std::nullopt;
  return std::pair{slot->peer_id, std::move(*removed)};
}

std::vector<core::PendingMessage> PendingSessionQueue::take(std::string_view recipient) {
  auto it = lists_.find(recipient);
  if (it == lists_.end()) return {};
  // The stored records stay, so messages taken for a flush still have one if the process ends
  // before they are sent.
  std::vector<core::PendingMessage> out = std::move(it->second);
  lists_.erase(it);
  collect_earliest_deadline();
  return out;
}

std::size_t PendingSessionQueue::drop(std::string_view recipient, std::string_view reason) {
  auto it = lists_.find(recipient);
  if (it == lists_.end()) return 0;
  std::vector<core::PendingMessage> removed = std::move(it->second);
  lists_.erase(it);
  // The records go before the first event, and the list before both: a receiver sees none of these
  // messages still queued.
  for (const auto& m : removed) clear_record(m.message_id);
  for (const auto& m : removed) fail(m, reason);
  collect_earliest_deadline();
  return removed.size();
}

void PendingSessionQueue::report_welcome_retry_exhausted(std::string_view recipient) {
  report_session_setup_failed(recipient, pending_reason::kWelcomeExhausted);
}

void PendingSessionQueue::report_key_exchange_exhausted(std::string_view recipient) {
  report_session_setup_failed(recipient, pending_reason::kKeyExchangeExhausted);
}

void PendingSessionQueue::report_session_setup_failed(std::string_view recipient, std::string_view reason) {
  // The count is not needed: the session failure is reported even when nothing was queued, after
  // the messages' own failures.
  drop(recipient, reason);
  deliver(protocol::event::SecureSessionFailed{std::string(recipient), std::string(reason)});
}

void PendingSessionQueue::restore(const std::string& recipient, std::vector<core::PendingMessage> restored) {
  if (restored.empty()) return;
  auto& list = lists_[recipient];
  // The restored copy wins over a queued one with the same id, and restored messages go to the
  // front: restoring A and B into a list of B and C gives A, B, C, with the restored B.
  std::set<core::MessageId> ids;
  for (const auto& m : restored) ids.insert(m.message_id);
  for (auto& m : list)
    if (!ids.contains(m.message_id)) restored.push_back(std::move(m));
  list = std::move(restored);
  collect_earliest_deadline();
}

void PendingSessionQueue::requeue(const std::string& recipient, std::vector<core::PendingMessage> leftovers,
                                  const std::vector<std::string>& positions) {
  if (leftovers.empty()) return;
  auto& list = lists_[recipient];
  for (auto& m : leftovers) {
    note_deadline(m);
    list.push_back(std::move(m));
  }
  // Leftovers were appended behind whatever was queued during the flush, so their old places have
  // to be restored. The flush left their records in the store, so nothing is written here.
  if (list.size() >= 2) reliability::sort_pending_by_position(list, positions, PendingIdTextKey{});
}

void PendingSessionQueue::collect_earliest_deadline() {
  std::optional<std::int64_t> earliest;
  for (const auto& [peer, list] : lists_) {
    for (const auto& m : list) {
      const auto d = deadline_of(m);
      if (d && (!earliest || *d < *earliest)) earliest = d;
    }
  }
  earliest_deadline_ms_ = earliest;
}

void PendingSessionQueue::expire(std::int64_t now_ms, bool running) {
  // How far now lies above the smallest time, in unsigned arithmetic, so the cut-off never overflows.
  const std::uint64_t above_min =
      static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  if (lifetime_ms_ > above_min) return;
  const std::int64_t cutoff = now_ms - static_cast<std::int64_t>(lifetime_ms_);
  std::vector<core::MessageId> expired;
  for (auto it = lists_.begin(); it != lists_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const core::PendingMessage& m) {
      const std::optional<std::int64_t> at = pending_unix_ms(m.queued_at);
      // The batch limit spans all recipients. What is over it stays queued, and as the earliest
      // deadline is collected again below, it still shows as due for a later call.
      if (expired.size() >= kPendingExpiryBatch || !at || *at > cutoff) return false;
      expired.push_back(m.message_id);
      return true;
    });
    it = list.empty() ? lists_.erase(it) : std::next(it);
  }
  for (const auto& id : expired) clear_record(id);
  collect_earliest_deadline();
  // When not running, expired messages and their records go without an event.
  if (!running) return;
  for (const auto& id : expired) deliver(protocol::event::MessageFailed{id.to_string(), std::string(pending_reason::kLifetime), 0});
}

}  // namespace kestrane::delivery
