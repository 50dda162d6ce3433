/*
 * Resends waiting traffic when a carrier connects or a peer is discovered, and passes on the loss
 * of a peer. Both flushes unpark recipients, gather messages into a local list, send at most 20 of
 * them through send_outbox_entry and give the rest to the retry queue with backoff. They finish by
 * deciding which recipients to park again. The list holds copies of the outbox messages because
 * each successful send records an outbox entry, which must not happen while the outbox is being
 * walked.
 */
#include <limits>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "protocol/ack_routing.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kHeldAckRelayTarget = "kestrane::protocol::relay";
constexpr std::size_t kFlushSendLimit = 20;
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
bool outbox_entry_is_recent(const delivery::Outbox& outbox, std::int64_t now_ms, std::int64_t max_age_ms, const MessageId& id) {
  const delivery::OutboxEntry* e = outbox.find(id);
  // The bound is strict: with a limit of 300,000 ms, an entry first sent 299,999 ms ago is recent
  // and one sent exactly 300,000 ms ago is not.
  return !e || now_ms - e->first_sent_at_ms < max_age_ms;
}

}  // namespace

void ProtocolCore::hold_unrouted_ack(core::Message ack, TransportType inbound, std::uint64_t held_since_ns) {
  if (send_road_.held_acks().hold_unrouted_ack(std::move(ack), inbound, held_since_ns))
    KLOG_WARN(kHeldAckRelayTarget, "Unrouted acknowledgement queue full; dropped the oldest");
}

void ProtocolCore::carrier_status_changed() {
  // 1. Held acknowledgements, oldest first.
  const std::uint64_t now_ns = env_->monotonic_ns();
  for (delivery::HeldAck& h : send_road_.held_acks().take_all()) {
    // A hold time later than now gives age zero; the unsigned subtraction would otherwise wrap to
    // a huge age and discard the acknowledgement as expired.
    const std::uint64_t age = now_ns > h.first_held_ns ? now_ns - h.first_held_ns : 0;
    if (age > delivery::kHeldAckMaxAgeNs) continue;
    if (peers_.is_blocked(h.ack.recipient.as_str())) continue;
    if (route_ack(ack_routing_context(), h.ack, h.inbound)) continue;
    // The original hold time goes back with it, so its age keeps growing over repeated flushes and
    // it does expire in the end.
    send_road_.held_acks().hold_unrouted_ack(std::move(h.ack), h.inbound, h.first_held_ns);
  }

  // 2. Parked recipients: their messages become eligible below.
  std::vector<std::string> parked_peers;
  for (const auto& [peer, count] : send_road_.outbox().parked_recipients()) parked_peers.push_back(peer);
  for (const std::string& peer : parked_peers)
    send_road_.unpark_messages_for_peer(peer, [this](const MessageId& id) { return has_outbox_entry(id); });
  std::unordered_map<std::string, std::uint32_t> parked = send_road_.outbox().take_parked();

  // 3. The whole retry queue, due or not.
  std::vector<FlushItem> items;
  std::set<MessageId> from_retry;
  for (RetryEntry& e : send_road_.retries().drain_all()) {
    // Remembered so that step 4 does not add the same message again from the outbox. It is read
    // before the entry's message is moved out.
    from_retry.insert(e.id);
    items.push_back({std::move(e.message), e.retry_count});
  }

  // 4. Outbox entries not awaiting an acknowledgement.
  for (const auto* box : {&send_road_.outbox().outbox(), &send_road_.outbox().chunk_outbox()}) {
    for (const auto& [id, entry] : *box) {
      if (from_retry.contains(id) || send_road_.acks().is_pending(id)) continue;
      items.push_back({entry.message, entry.attempt_count});
    }
  }

  // 5. With pacing, messages first sent long ago wait for their own timers.
  if (config_.retry.pacing_enabled) {
    const std::int64_t now_ms = env_->wall_clock_ms();
    std::erase_if(items, [&](const FlushItem& item) {
      return !outbox_entry_is_recent(send_road_.outbox(), now_ms, kPacedFlushMaxAgeMs, item.message.id);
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
      // Must be asked before the send: the message is moved away on the next line, and a
      // successful send records an outbox entry itself, which would blur whether one existed
      // before.
      const bool has_entry = was_parked && has_outbox_entry(item.message.id);
      const auto carried = send_outbox_entry(std::move(item.message), item.attempts, std::nullopt);
      if (has_entry) {
        // A failed send returns no transport and is treated like a carrier other than the two
        // relays: the recipient stays a candidate for parking.
        if (relay_carried(carried))
          carried_by_relay.insert(recipient);
        else
          kept_parked.insert(recipient);
      }
    } else {
      if (was_parked && has_outbox_entry(item.message.id)) kept_parked.insert(recipient);
      send_road_.retries().schedule_with_backoff(std::move(item.message), item.attempts);
    }
  }

  // One relay-carried message is enough to leave a recipient unparked. If two of its three tracked
  // messages fail and the third goes over the Internet, it is in both sets and is not parked.
  // Otherwise it is parked with the count it had before.
  for (auto& [recipient, count] : parked)
    if (kept_parked.contains(recipient) && !carried_by_relay.contains(recipient))
      send_road_.outbox().park(recipient, count);
}

// Unlike the carrier flush, this starts from the outbox alone, picking this peer's entries that
// are not awaiting an acknowledgement, and it passes the preferred transport on to each send.
void ProtocolCore::flush_outbox_for_peer(const std::string& peer_id, std::optional<TransportType> preferred) {
  send_road_.unpark_messages_for_peer(peer_id, [this](const MessageId& id) { return has_outbox_entry(id); });
  const std::optional<std::uint32_t> park_count = send_road_.outbox().unpark(peer_id);

  std::vector<FlushItem> items;
  for (const auto* box : {&send_road_.outbox().outbox(), &send_road_.outbox().chunk_outbox()})
    for (const auto& [id, entry] : *box)
      if (entry.message.recipient.as_str() == peer_id && !send_road_.acks().is_pending(id))
        items.push_back({entry.message, entry.attempt_count});
  if (items.empty()) return;
  KLOG_DEBUG(kProtocolTarget, "Flushing outbox for discovered peer", {"peer_id", peer_id},
             {"count", std::to_string(std::min(items.size(), kFlushSendLimit))});

  bool any_entry = false;
  bool any_entry_sent = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    if (i < kFlushSendLimit) {
      const bool has_entry = has_outbox_entry(item.message.id);
      // The message may also be waiting in the retry queue. It is taken out first because a failed
      // send schedules it again, and it would then be queued twice.
      send_road_.retries().remove(core::display_message_id(item.message.id));
      const bool sent = send_outbox_entry(std::move(item.message), item.attempts, preferred).has_value();
      any_entry = any_entry || has_entry;
      any_entry_sent = any_entry_sent || (has_entry && sent);
    } else {
      if (!any_entry) any_entry = has_outbox_entry(item.message.id);
      send_road_.retries().schedule_with_backoff(std::move(item.message), item.attempts);
    }
  }
  // Here a send over whichever transport counts, not just a relay. The peer is parked again, with
  // its old count, only if it was parked before, had a tracked message in the list and none of
  // those tracked was sent.
  if (park_count && any_entry && !any_entry_sent) send_road_.outbox().park(peer_id, *park_count);
}

std::optional<TransportType> ProtocolCore::send_outbox_entry(core::Message message, std::uint32_t attempts,
                                                             std::optional<TransportType> preferred) {
  send_road_.enforce_outbox_capacity(message);
  resend_resealed_messages(message);
  std::optional<TransportType> choice;
  if (const ChunkMessageOwner* owner = modules_.chunk_message_owner()) choice = owner->chunk_transport(message.id);
  // The chunk owner's transport wins over the caller's preference; with neither, the sender picks
  // the route itself.
  if (!choice) choice = preferred;
  auto sent = choice ? sender_->send_via(message, *choice) : sender_->send(message);
  const std::string id_text = core::display_message_id(message.id);
  if (!sent) {
    KLOG_DEBUG(kProtocolTarget, "Flush send failed, re-enqueued", {"message_id", id_text},
               {"error", sent.error().display()});
    // A failed flush attempt keeps the attempt count as it was; only a successful send raises it.
    send_road_.retries().schedule_with_backoff(std::move(message), attempts);
    return std::nullopt;
  }
  // The message has already gone out, so a failed registration is only logged and the outbox entry
  // is still recorded below.
  if (auto r = send_road_.register_pending_ack(message); !r)
    KLOG_WARN(kProtocolTarget, "ACK registration failed during flush", {"message_id", id_text},
              {"error", r.error().display()});
  // Without an explicit choice, the last transport used tells what carried the message, so it is
  // read before anything else is sent.
  const std::optional<TransportType> carried = choice ? choice : transports_.last_transport();
  // Stays at 4,294,967,295 instead of wrapping to 0, which would make an old message look untried.
  const std::uint32_t next = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
  send_road_.record_outbox_entry(message, carried, next);
  KLOG_DEBUG(kProtocolTarget, "Flush send succeeded", {"message_id", id_text});
  return carried;
}

void ProtocolCore::handle_peer_lost(const std::string& peer_id) {
  // Evicted before the edge is fanned out, so modules hear of the loss after the directory has
  // been updated.
  peers_.evict_known_peer(peer_id);
  fan_out_peer_edge(PeerEdge::Lost, peer_id);
}

}  // namespace kestrane::protocol
