/*
 * Sends the messages that waited for a session with a peer, in list order. The peer's whole list
 * is taken out first; each message is then dropped with its record, sent, put back by the prepare
 * step, or kept as a leftover. Leftovers return to the queue in their old order, unless the
 * pending session was aborted, in which case they are failed.
 */
#include "delivery/pending_flush.h"

#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "delivery/pending_session_queue.h"
#include "delivery/prepared_content.h"
#include "delivery/send_road.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/sealer.h"
#include "reliability/record_order.h"

namespace kestrane::delivery {
namespace {

// The queued time in Unix ms; nothing when it leaves the i64 range.
std::optional<std::int64_t> pending_flush_unix_ms(const base::UtcDateTime& t) {
  const std::int64_t s = t.unix_seconds();
  if (s > std::numeric_limits<std::int64_t>::max() / 1000 || s < std::numeric_limits<std::int64_t>::min() / 1000)
    return std::nullopt;
  return s * 1000 + static_cast<std::int64_t>(t.nanos() / 1'000'000);
}

std::string id_text(const core::PendingMessage& m) { return core::display_message_id(m.message_id); }

}  // namespace

void SendRoad::flush_pending_messages(const std::string& peer) {
  release_held_for_session(peer);
  // Taking the list leaves the stored records in place, so each branch that settles a message
  // clears its record itself.
  std::vector<core::PendingMessage> taken = pending_sessions_.take(peer);
  if (taken.empty()) return;
  std::vector<core::PendingMessage>* queue = &taken;
  PendingSessionQueue& store = pending_sessions_;

  if (links_.peers.is_blocked(peer)) {
    KLOG_INFO(kSendTarget, "Dropping pending messages for blocked recipient", {"recipient", peer},
              {"count", std::to_string(queue->size())});
    for (const core::PendingMessage& m : *queue) {
      store.clear_record(m.message_id);
      emit(protocol::event::MessageFailed{id_text(m), kRecipientBlockedReason, 0});
    }
    return;
  }
  KLOG_INFO(kSendTarget, "Flushing pending messages", {"recipient", peer}, {"count", std::to_string(queue->size())});

  // Noted before the loop, which moves messages out of the list; requeue sorts by these ids.
  std::vector<std::string> positions;
  positions.reserve(queue->size());
  for (const core::PendingMessage& m : *queue) positions.push_back(id_text(m));

  const std::uint64_t lifetime = links_.config.retry.pending_message_max_lifetime_ms;
  const std::int64_t now_ms = env_.wall_clock_ms();
  // Stays empty when the lifetime does not fit the signed range or the subtraction would fall
  // below it; no message then counts as too old. With now at 1,000,000 and a lifetime of 600,000
  // it is 400,000.
  std::optional<std::int64_t> cutoff;
  if (lifetime <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      now_ms >= std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(lifetime))
    cutoff = now_ms - static_cast<std::int64_t>(lifetime);
  const bool bloom = links_.config.reliability.dedup.use_bloom_filter;

  std::vector<core::PendingMessage> leftovers;
  for (core::PendingMessage& m : *queue) {
    const std::string id = id_text(m);
    const std::optional<std::int64_t> queued_ms = pending_flush_unix_ms(m.queued_at);
    // Too old to send, yet not failed here: it joins the leftovers, and once back in the queue it
    // is expire() that drops and reports it.
    if (cutoff && queued_ms && *queued_ms <= *cutoff) {
      leftovers.push_back(std::move(m));
      continue;
    }
    if (links_.seen.contains(id)) {
      // A Bloom filter can report an id it never saw, so the message may not have gone out and the
      // host is told. An exact hit means it was already dispatched, which needs no event.
      if (bloom) {
        KLOG_WARN(kSendTarget, "Pending message dropped on probabilistic dedup hit", {"message_id", id});
        emit(protocol::event::MessageFailed{id, kProbabilisticDedupReason, 0});
      } else {
        KLOG_DEBUG(kSendTarget, "Pending message already dispatched (dedup hit), dropping", {"message_id", id});
      }
      store.clear_record(m.message_id);
      continue;
    }
    auto app_id = parse_optional_app_id(m.app_id);
    if (!app_id) {
      KLOG_WARN(kSendTarget, "Pending message app id unreadable, using the configured id", {"message_id", id},
                {"error", app_id.error().display()});
      // An unreadable id does not stop the message; it goes on with no app id of its own.
      app_id = std::optional<core::AppId>{};
    }
    const PreparedRequest request{peer,     m.content, m.priority,   m.reply_to_msg, m.forwarded_from, m.content_type,
                                  m.media_metadata, m.rich, *app_id, m.message_id, "flush_pending"};
    auto prepared = prepare(request);
    if (!prepared) {
      KLOG_WARN(kSendTarget, "Failed to prepare pending message", {"message_id", id},
                {"error", prepared.error().display()});
      leftovers.push_back(std::move(m));
      continue;
    }
    if (std::holds_alternative<PreparedContent::Queued>(prepared->value)) {
      KLOG_DEBUG(kSendTarget, "Pending message re-queued", {"message_id", id});
      // Already back in the queue, so it must not become a leftover as well, and its record stays.
      continue;
    }
    auto message = build_outgoing_message(peer, std::get<PreparedContent::Content>(prepared->value).text,
                                          m.priority, m.reply_to_msg, *app_id);
    if (!message) {
      KLOG_WARN(kSendTarget, "Failed to create pending message", {"message_id", id},
                {"error", message.error().display()});
      leftovers.push_back(std::move(m));
      continue;
    }
    message->media_metadata = m.media_metadata;
    // The message keeps the id it was queued under, which is the one the queue returned and the
    // one failure events name.
    message->id = m.message_id;
    // Carried as the direct paths carry them, so a flushed message keeps its
    // kind and its forwarding record.
    message->content_type = m.content_type;
    message->forwarded_from = m.forwarded_from;
    if (auto sent = send_keeping_origin(*message, request,
                                        [&] { return send_via_direct_link(*message, m.content); });
        !sent) {
      KLOG_WARN(kSendTarget, "Failed to send pending message", {"message_id", id}, {"error", sent.error().display()});
      leftovers.push_back(std::move(m));
      continue;
    }
    KLOG_DEBUG(kSendTarget, "Sent pending message", {"message_id", id});
    // Cleared after the send, so a process that ends in between still has the record.
    store.clear_record(m.message_id);
  }
  if (leftovers.empty()) return;

  // Leftovers would wait in vain for a session that was given up, so they are failed. With no
  // sealer they are simply requeued.
  if (protocol::Sealer* sessions = sealer(); sessions && sessions->pending_session_aborted(peer)) {
    KLOG_DEBUG(kSendTarget, "Dropping flush failures for aborted pending session", {"recipient", peer},
               {"count", std::to_string(leftovers.size())});
    // The app hears of each message it loses here, as it does when the
    // Welcome runs out with the queue waiting.
    for (const core::PendingMessage& m : leftovers) {
      store.clear_record(m.message_id);
      emit(protocol::event::MessageFailed{id_text(m), std::string(pending_reason::kWelcomeExhausted), 0});
    }
    return;
  }
  pending_sessions_.requeue(peer, std::move(leftovers), positions);
}

}  // namespace kestrane::delivery
