#include <limits>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr std::size_t kFlushSendLimit = 20;
constexpr std::uint64_t kHeldAckMaxAgeNs = 600ull * 1'000'000'000ull;
constexpr std::int64_t kPacedFlushMaxAgeMs = 300'000;

struct FlushItem {
  core::Message message;
  std::uint32_t attempts = 0;
};

bool relay_carried(std::optional<TransportType> t) {
  return t == TransportType::Internet || t == TransportType::Reticulum;
}

// True when the item has no outbox entry, or its entry was first sent less
// than `max_age_ms` ago.
bool outbox_entry_is_recent(const CoreTables& t, std::int64_t now_ms, std::int64_t max_age_ms, const MessageId& id) {
  const OutboxEntry* e = nullptr;
  if (auto it = t.outbox.find(id); it != t.outbox.end())
    e = &it->second;
  else if (auto c = t.chunk_outbox.find(id); c != t.chunk_outbox.end())
    e = &c->second;
  return !e || now_ms - e->first_sent_at_ms < max_age_ms;
}

}  // namespace

void ProtocolCore::carrier_status_changed() {
  // 1. Held acknowledgements, oldest first.
  std::deque<HeldAck> held = std::move(tables_.held_acks);
  tables_.held_acks.clear();
  const std::uint64_t now_ns = env_->monotonic_ns();
  for (HeldAck& h : held) {
    const std::uint64_t age = now_ns > h.first_held_ns ? now_ns - h.first_held_ns : 0;
    if (age > kHeldAckMaxAgeNs) continue;
    if (!tables_.blocked_users.empty() && tables_.blocked_users.contains(h.ack.recipient.as_str())) continue;
    if (services_.relay->route_unrouted_ack(*this, h.ack, h.inbound)) continue;
    services_.relay->hold_unrouted_ack(*this, std::move(h.ack), h.inbound, h.first_held_ns);
  }

  // 2. Parked recipients: their messages become eligible below.
  std::vector<std::string> parked_ids;
  parked_ids.reserve(tables_.parked_recipients.size());
  for (const auto& [id, count] : tables_.parked_recipients) parked_ids.push_back(id);
  for (const std::string& id : parked_ids) services_.send->unpark_messages_for_peer(*this, id);
  std::unordered_map<std::string, std::uint32_t> parked = std::move(tables_.parked_recipients);
  tables_.parked_recipients.clear();

  // 3. The whole retry queue, due or not.
  std::vector<FlushItem> items;
  std::set<MessageId> from_retry;
  for (RetryEntry& e : retries_->drain_all()) {
    from_retry.insert(e.id);
    items.push_back({std::move(e.message), e.retry_count});
  }

  // 4. Outbox entries not awaiting an acknowledgement.
  for (const auto* box : {&tables_.outbox, &tables_.chunk_outbox}) {
    for (const auto& [id, entry] : *box) {
      if (from_retry.contains(id) || acks_->is_pending(id)) continue;
      items.push_back({entry.message, entry.attempt_count});
    }
  }

  // 5. With pacing, messages first sent long ago wait for their own timers.
  if (config_.retry.pacing_enabled) {
    const std::int64_t now_ms = env_->wall_clock_ms();
    std::erase_if(items, [&](const FlushItem& item) {
      return !outbox_entry_is_recent(tables_, now_ms, kPacedFlushMaxAgeMs, item.message.id);
    });
  }

  if (items.empty()) return;
  KLOG_DEBUG(kProtocolTarget, "Flushing all outbox messages",
             {"count", std::to_string(std::min(items.size(), kFlushSendLimit))}, {"total", std::to_string(items.size())});

  std::unordered_set<std::string> kept_parked;
  std::unordered_set<std::string> carried_by_relay;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    const std::string recipient = item.message.recipient.as_str();
    const bool was_parked = parked.contains(recipient);
    if (i < kFlushSendLimit) {
      const bool has_entry = was_parked && services_.send->has_outbox_entry(*this, item.message.id);
      const auto carried = send_outbox_entry(std::move(item.message), item.attempts, std::nullopt);
      if (has_entry) {
        if (relay_carried(carried))
          carried_by_relay.insert(recipient);
        else
          kept_parked.insert(recipient);
      }
    } else {
      if (was_parked && services_.send->has_outbox_entry(*this, item.message.id)) kept_parked.insert(recipient);
      retries_->schedule_with_backoff(std::move(item.message), item.attempts);
    }
  }

  for (auto& [recipient, count] : parked)
    if (kept_parked.contains(recipient) && !carried_by_relay.contains(recipient))
      tables_.parked_recipients.emplace(recipient, count);
}

void ProtocolCore::flush_outbox_for_peer(const std::string& peer_id, std::optional<TransportType> preferred) {
  services_.send->unpark_messages_for_peer(*this, peer_id);
  std::optional<std::uint32_t> park_count;
  if (auto it = tables_.parked_recipients.find(peer_id); it != tables_.parked_recipients.end()) {
    park_count = it->second;
    tables_.parked_recipients.erase(it);
  }

  std::vector<FlushItem> items;
  for (const auto* box : {&tables_.outbox, &tables_.chunk_outbox})
    for (const auto& [id, entry] : *box)
      if (entry.message.recipient.as_str() == peer_id && !acks_->is_pending(id))
        items.push_back({entry.message, entry.attempt_count});
  if (items.empty()) return;
  KLOG_DEBUG(kProtocolTarget, "Flushing outbox for discovered peer", {"peer_id", peer_id},
             {"count", std::to_string(std::min(items.size(), kFlushSendLimit))});

  bool any_entry = false;
  bool any_entry_sent = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    if (i < kFlushSendLimit) {
      const bool has_entry = services_.send->has_outbox_entry(*this, item.message.id);
      retries_->remove(core::display_message_id(item.message.id));
      const bool sent = send_outbox_entry(std::move(item.message), item.attempts, preferred).has_value();
      any_entry = any_entry || has_entry;
      any_entry_sent = any_entry_sent || (has_entry && sent);
    } else {
      if (!any_entry) any_entry = services_.send->has_outbox_entry(*this, item.message.id);
      retries_->schedule_with_backoff(std::move(item.message), item.attempts);
    }
  }
  if (park_count && any_entry && !any_entry_sent) tables_.parked_recipients.emplace(peer_id, *park_count);
}

std::optional<TransportType> ProtocolCore::send_outbox_entry(core::Message message, std::uint32_t attempts,
                                                             std::optional<TransportType> preferred) {
  services_.send->enforce_outbox_capacity(*this, message);
  services_.send->resend_resealed_messages(*this, message);
  std::optional<TransportType> choice = services_.send->media_transport_preference_for(*this, message.id);
  if (!choice) choice = preferred;
  auto sent = choice ? sender_->send_via(message, *choice) : sender_->send(message);
  const std::string id_text = core::display_message_id(message.id);
  if (!sent) {
    KLOG_DEBUG(kProtocolTarget, "Flush send failed, re-enqueued", {"message_id", id_text},
               {"error", sent.error().display()});
    retries_->schedule_with_backoff(std::move(message), attempts);
    return std::nullopt;
  }
  if (auto r = services_.send->register_pending_ack(*this, message); !r)
    KLOG_WARN(kProtocolTarget, "ACK registration failed during flush", {"message_id", id_text},
              {"error", r.error().display()});
  const std::optional<TransportType> carried = choice ? choice : transports_.last_transport();
  const std::uint32_t next = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  services_.send->record_outbox_entry(*this, message, carried, next);
  KLOG_DEBUG(kProtocolTarget, "Flush send succeeded", {"message_id", id_text});
  return carried;
}

void ProtocolCore::handle_peer_lost(const std::string& peer_id) { services_.group->evict_known_peer(*this, peer_id); }

}  // namespace kestrane::protocol
