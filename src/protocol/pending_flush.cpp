/*
 * Takes a peer's waiting messages out of the pending-session queue and tries to send each under
 * its original id. Because take empties the queue at the start, each message has to be settled
 * here: sent or dropped with its record cleared, queued again by the preparation step, or moved to
 * the leftovers. The leftovers go back at the end with their records intact. For a blocked peer
 * the whole batch fails at once.
 */
#include "protocol/pending_flush.h"

#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "delivery/pending_session_queue.h"
#include "protocol/prepared_content.h"
#include "protocol/protocol_core.h"
#include "protocol/transport_handoff.h"
#include "protocol/user_message_send.h"
#include "protocol_api/event/message_events.h"
#include "reliability/record_order.h"

namespace kestrane::protocol {
namespace {

// The queued time in Unix ms; nothing when it leaves the i64 range.
std::optional<std::int64_t> pending_flush_unix_ms(const base::UtcDateTime& t) {
  const std::int64_t s = t.unix_seconds();
  if (s > std::numeric_limits<std::int64_t>::max() / 1000 || s < std::numeric_limits<std::int64_t>::min() / 1000)
    return std::nullopt;
  // Nanoseconds are cut down to whole milliseconds: 2 s and 1,999,999 ns give 2,001.
  return s * 1000 + static_cast<std::int64_t>(t.nanos() / 1'000'000);
}

std::string id_text(const core::PendingMessage& m) { return core::display_message_id(m.message_id); }

}  // namespace

void ProtocolCore::flush_pending_messages(const std::string& peer) {
  std::vector<core::PendingMessage> taken = send_road_.pending_sessions().take(peer);
  if (taken.empty()) return;
  std::vector<core::PendingMessage>* queue = &taken;
  delivery::PendingSessionQueue& store = send_road_.pending_sessions();

  if (is_blocked(peer)) {
    KLOG_INFO(delivery::kSendTarget, "Dropping pending messages for blocked recipient", {"recipient", peer},
              {"count", std::to_string(queue->size())});
    for (const core::PendingMessage& m : *queue) {
      store.clear_record(m.message_id);
      events_.emit(event::MessageFailed{id_text(m), kRecipientBlockedReason, 0});
    }
    return;
  }
  KLOG_INFO(delivery::kSendTarget, "Flushing pending messages", {"recipient", peer}, {"count", std::to_string(queue->size())});

  // The ids in their original order, noted before the loop moves messages away; requeue gets them
  // along with the leftovers.
  std::vector<std::string> positions;
  positions.reserve(queue->size());
  for (const core::PendingMessage& m : *queue) positions.push_back(id_text(m));

  const std::uint64_t lifetime = config_.retry.pending_message_max_lifetime_ms;
  const std::int64_t now_ms = env_->wall_clock_ms();
  // Stays empty, so that no message counts as too old, when the lifetime does not fit a signed
  // value or the subtraction would overflow. With now at 1,000,000 and a lifetime of 600,000 the
  // cutoff is 400,000: a message queued at 400,000 is too old, one at 400,001 is not.
  std::optional<std::int64_t> cutoff;
  if (lifetime <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      now_ms >= std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(lifetime))
    cutoff = now_ms - static_cast<std::int64_t>(lifetime);
  const bool bloom = config_.reliability.dedup.use_bloom_filter;

  std::vector<core::PendingMessage> leftovers;
  for (core::PendingMessage& m : *queue) {
    const std::string id = id_text(m);
    const std::optional<std::int64_t> queued_ms = pending_flush_unix_ms(m.queued_at);
    if (cutoff && queued_ms && *queued_ms <= *cutoff) {
      // Too old to send, but not failed here: it goes back to the queue with its record untouched.
      leftovers.push_back(std::move(m));
      continue;
    }
    if (dedup_->contains(id)) {
      // A Bloom filter can report an id it never saw, so the message may not have gone out and the
      // host is told it failed. A hit in an exact set means it was dispatched before, and it is
      // dropped without an event.
      if (bloom) {
        KLOG_WARN(delivery::kSendTarget, "Pending message dropped on probabilistic dedup hit", {"message_id", id});
        events_.emit(event::MessageFailed{id, kProbabilisticDedupReason, 0});
      } else {
        KLOG_DEBUG(delivery::kSendTarget, "Pending message already dispatched (dedup hit), dropping", {"message_id", id});
      }
      store.clear_record(m.message_id);
      continue;
    }
    auto app_id = parse_optional_app_id(m.app_id);
    if (!app_id) {
      KLOG_WARN(delivery::kSendTarget, "Pending message app id unreadable, using the configured id", {"message_id", id},
                {"error", app_id.error().display()});
      // An empty optional inside the expected keeps *app_id readable below, so a bad app id does
      // not stop the message.
      app_id = std::optional<core::AppId>{};
    }
    const PreparedRequest request{peer,     m.content, m.priority,   m.reply_to_msg, m.forwarded_from, m.content_type,
                                  m.media_metadata, m.rich, *app_id, m.message_id, "flush_pending"};
    auto prepared = send_prepared_message(request);
    if (!prepared) {
      KLOG_WARN(delivery::kSendTarget, "Failed to prepare pending message", {"message_id", id},
                {"error", prepared.error().display()});
      leftovers.push_back(std::move(m));
      continue;
    }
    // The preparation has queued the message again itself. Adding it to the leftovers would queue
    // it twice, and clearing its record would leave the waiting copy unstored.
    if (std::holds_alternative<PreparedContent::Queued>(prepared->value)) {
      KLOG_DEBUG(delivery::kSendTarget, "Pending message re-queued", {"message_id", id});
      continue;
    }
    auto message = build_outgoing_message(peer, std::get<PreparedContent::Content>(prepared->value).text,
                                          m.priority, m.reply_to_msg, *app_id);
    if (!message) {
      KLOG_WARN(delivery::kSendTarget, "Failed to create pending message", {"message_id", id},
                {"error", message.error().display()});
      leftovers.push_back(std::move(m));
      continue;
    }
    message->media_metadata = m.media_metadata;
    // Replaces the built message's id, so the dedup check, the stored record and later events keep
    // naming the same message.
    message->id = m.message_id;
    // Carried as the direct paths carry them, so a flushed message keeps its
    // kind and its forwarding record.
    message->content_type = m.content_type;
    message->forwarded_from = m.forwarded_from;
    // The lambda reads m.content, so m may be moved to the leftovers only after the send has
    // returned.
    if (auto sent = send_keeping_origin(*message, request,
                                        [&] { return send_via_direct_link(*message, m.content); });
        !sent) {
      KLOG_WARN(delivery::kSendTarget, "Failed to send pending message", {"message_id", id}, {"error", sent.error().display()});
      leftovers.push_back(std::move(m));
      continue;
    }
    KLOG_DEBUG(delivery::kSendTarget, "Sent pending message", {"message_id", id});
    // Cleared only after a successful send: a crash before this point leaves the record in place
    // and does not lose the message.
    store.clear_record(m.message_id);
  }
  if (leftovers.empty()) return;

  send_road_.pending_sessions().requeue(peer, std::move(leftovers), positions);
}

}  // namespace kestrane::protocol
