#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

// Handing the outbox to sending again: on a carrier's rising edge (held
// acknowledgements, parked recipients, the retry queue, entries not in
// flight) and for one peer that came into reach.

#include "base/log.h"
#include "delivery/send_road.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/chunk_message_owner.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kFlushTarget = "kestrane::protocol";
constexpr std::size_t kFlushSendLimit = 20;
constexpr std::int64_t kPacedFlushMaxAgeMs = 300'000;

struct FlushItem {
  core::Message message;
  std::uint32_t attempts = 0;
};

bool relay_carried(std::optional<TransportType> t) {
  return t == TransportType::Internet || t == TransportType::Reticulum;
}

// Oldest first, as they were made: a peer's session opens sealed messages
// only so far out of the order they were sealed in.
void in_order_made(std::vector<FlushItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const FlushItem& a, const FlushItem& b) {
    return a.message.lamport_clock < b.message.lamport_clock;
  });
}

// True when the item has no outbox entry, or its entry was first sent less
// than `max_age_ms` ago.
bool outbox_entry_is_recent(const Outbox& outbox, std::int64_t now_ms, std::int64_t max_age_ms, const MessageId& id) {
  const OutboxEntry* e = outbox.find(id);
  return !e || now_ms - e->first_sent_at_ms < max_age_ms;
}

}  // namespace

void SendRoad::flush_on_carrier_edge() {
  // 1. Held acknowledgements, oldest first.
  const std::uint64_t now_ns = env_.monotonic_ns();
  for (HeldAck& h : held_acks_.take_all()) {
    const std::uint64_t age = now_ns > h.first_held_ns ? now_ns - h.first_held_ns : 0;
    if (age > kHeldAckMaxAgeNs) continue;
    if (links_.peers.is_blocked(h.ack.recipient.as_str())) continue;
    if (route_ack(h.ack, h.inbound)) continue;
    held_acks_.hold_unrouted_ack(std::move(h.ack), h.inbound, h.first_held_ns);
  }

  // 2. Parked recipients: their messages become eligible below.
  std::vector<std::string> parked_peers;
  for (const auto& [peer, count] : outbox_.parked_recipients()) parked_peers.push_back(peer);
  for (const std::string& peer : parked_peers)
    unpark_messages_for_peer(peer, [this](const MessageId& id) { return has_outbox_entry(id); });
  std::unordered_map<std::string, std::uint32_t> parked = outbox_.take_parked();

  // 3. The whole retry queue, due or not.
  std::vector<FlushItem> items;
  std::set<MessageId> from_retry;
  for (protocol::RetryEntry& e : (*retries_).drain_all()) {
    from_retry.insert(e.id);
    items.push_back({std::move(e.message), e.retry_count});
  }

  // 4. Outbox entries not awaiting an acknowledgement.
  for (const auto* box : {&outbox_.outbox(), &outbox_.chunk_outbox()}) {
    for (const auto& [id, entry] : *box) {
      if (from_retry.contains(id) || (*acks_).is_pending(id) || still_waits_for_session(entry)) continue;
      items.push_back({entry.message, entry.attempt_count});
    }
  }

  // 5. With pacing, messages first sent long ago wait for their own timers.
  if (links_.config.retry.pacing_enabled) {
    const std::int64_t now_ms = run_clock_.now_ms();
    std::erase_if(items, [&](const FlushItem& item) {
      return !outbox_entry_is_recent(outbox_, now_ms, kPacedFlushMaxAgeMs, item.message.id);
    });
  }

  if (items.empty()) return;
  in_order_made(items);
  KLOG_DEBUG(kFlushTarget, "Flushing all outbox messages",
             {"count", std::to_string(std::min(items.size(), kFlushSendLimit))}, {"total", std::to_string(items.size())});

  std::unordered_set<std::string> kept_parked;
  std::unordered_set<std::string> carried_by_relay;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    const std::string recipient = item.message.recipient.as_str();
    const bool was_parked = parked.contains(recipient);
    if (i < kFlushSendLimit) {
      const bool has_entry = was_parked && has_outbox_entry(item.message.id);
      const auto carried = send_outbox_entry(std::move(item.message), item.attempts, std::nullopt);
      if (has_entry) {
        if (relay_carried(carried))
          carried_by_relay.insert(recipient);
        else
          kept_parked.insert(recipient);
      }
    } else {
      if (was_parked && has_outbox_entry(item.message.id)) kept_parked.insert(recipient);
      (*retries_).schedule_with_backoff(std::move(item.message), item.attempts);
    }
  }

  for (auto& [recipient, count] : parked)
    if (kept_parked.contains(recipient) && !carried_by_relay.contains(recipient))
      outbox_.park(recipient, count);
}

void SendRoad::flush_outbox_for_peer(const std::string& peer_id, std::optional<TransportType> preferred) {
  unpark_messages_for_peer(peer_id, [this](const MessageId& id) { return has_outbox_entry(id); });
  const std::optional<std::uint32_t> park_count = outbox_.unpark(peer_id);

  // What waits for the peer goes now: no acknowledgement awaited, or one
  // overdue whose retry is queued for later; a copy still on its way waits.
  std::vector<FlushItem> items;
  for (const auto* box : {&outbox_.outbox(), &outbox_.chunk_outbox()})
    for (const auto& [id, entry] : *box)
      if (entry.message.recipient.as_str() == peer_id && !still_waits_for_session(entry) &&
          (!(*acks_).is_pending(id) || (*retries_).is_queued(core::display_message_id(id))))
        items.push_back({entry.message, entry.attempt_count});
  if (items.empty()) return;
  in_order_made(items);
  KLOG_DEBUG(kFlushTarget, "Flushing outbox for discovered peer", {"peer_id", peer_id},
             {"count", std::to_string(std::min(items.size(), kFlushSendLimit))});

  bool any_entry = false;
  bool any_entry_sent = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    if (i < kFlushSendLimit) {
      const bool has_entry = has_outbox_entry(item.message.id);
      (*retries_).remove(core::display_message_id(item.message.id));
      const bool sent = send_outbox_entry(std::move(item.message), item.attempts, preferred).has_value();
      any_entry = any_entry || has_entry;
      any_entry_sent = any_entry_sent || (has_entry && sent);
    } else {
      if (!any_entry) any_entry = has_outbox_entry(item.message.id);
      (*retries_).schedule_with_backoff(std::move(item.message), item.attempts);
    }
  }
  if (park_count && any_entry && !any_entry_sent) outbox_.park(peer_id, *park_count);
}

std::optional<TransportType> SendRoad::send_outbox_entry(core::Message message, std::uint32_t attempts,
                                                             std::optional<TransportType> preferred) {
  enforce_outbox_capacity(message);
  if (!resend_resealed_messages(message)) return std::nullopt;
  attempts = attempts_of(message.id, attempts);
  std::optional<TransportType> choice;
  if (const protocol::ChunkMessageOwner* owner = modules_ ? modules_->chunk_message_owner() : nullptr)
    choice = owner->chunk_transport(message.id);
  if (!choice) choice = preferred;
  auto sent = choice ? links_.sender.send_via(message, *choice) : links_.sender.send(message);
  const std::string id_text = core::display_message_id(message.id);
  if (!sent) {
    KLOG_DEBUG(kFlushTarget, "Flush send failed, re-enqueued", {"message_id", id_text},
               {"error", sent.error().display()});
    (*retries_).schedule_with_backoff(std::move(message), attempts);
    return std::nullopt;
  }
  if (auto r = register_pending_ack(message); !r)
    KLOG_WARN(kFlushTarget, "ACK registration failed during flush", {"message_id", id_text},
              {"error", r.error().display()});
  else if (!*r)
    acks_->mark_resent(message.id);  // an overdue wait starts again from this copy
  const std::optional<TransportType> carried = choice ? choice : links_.transports.last_transport();
  const std::uint32_t next = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  record_outbox_entry(message, carried, next);
  // The count carries on: a new wait does not start it over.
  acks_->set_attempts(message.id, attempts_of(message.id, next));
  KLOG_DEBUG(kFlushTarget, "Flush send succeeded", {"message_id", id_text});
  return carried;
}

}  // namespace kestrane::delivery
