/*
 * Keeps the outbox and the acknowledgement tracking in step with sending. A message is first given
 * a place in the outbox, with the oldest entry evicted if it is full, and each send then updates
 * that entry; tracking of its acknowledgement is registered separately. File chunks and other
 * messages have outboxes and capacities of their own, and only the latter are persisted here.
 * Messages that need no acknowledgement pass through untouched. SendPipeline forwards its hooks to
 * the core, which owns the state.
 */
#include "protocol/send_pipeline.h"

#include "base/log.h"
#include "delivery/outbox_persistence.h"
#include "protocol/protocol_core.h"
#include "protocol_api/event/send_event_builders.h"

namespace kestrane::protocol {
namespace {

bool is_chunk(const core::Message& m) { return m.content_type == core::ContentType::FileChunk; }

std::string_view capitalised_priority(core::MessagePriority p) {
  switch (p) {
    case core::MessagePriority::Low: return "Low";
    case core::MessagePriority::Medium: return "Medium";
    case core::MessagePriority::High: return "High";
    case core::MessagePriority::Critical: return "Critical";
  }
  // Reached only by a value outside the enumeration.
  return "Medium";
}

// The entry sent longest ago; ties go to the first met.
std::optional<MessageId> oldest_entry(const delivery::Outbox::Entries& box) {
  // Scans the whole box and returns the id by value, so it stays usable after the entry is
  // evicted.
  const delivery::OutboxEntry* oldest = nullptr;
  for (const auto& [id, entry] : box)
    if (!oldest || entry.last_sent_at_ms < oldest->last_sent_at_ms) oldest = &entry;
  if (!oldest) return std::nullopt;
  return oldest->message.id;
}

}  // namespace

void ProtocolCore::enforce_outbox_capacity(const core::Message& message) {
  if (!message.requires_ack) return;
  const bool chunk = is_chunk(message);
  delivery::Outbox& outbox = outbox_;
  const delivery::Outbox::Entries& box = chunk ? outbox.chunk_outbox() : outbox.outbox();
  const std::size_t capacity = chunk ? delivery::kChunkOutboxCapacity : delivery::kOutboxCapacity;

  // A message already in the box takes no new place, so a resend evicts nothing even when the box
  // is full.
  if (!box.contains(message.id) && box.size() >= capacity) {
    if (const std::optional<MessageId> victim = oldest_entry(box)) {
      const std::string victim_text = core::display_message_id(*victim);
      const std::optional<delivery::OutboxEntry> removed = abort_media_transfer_for_message(*victim, "outbox eviction");
      // An evicted chunk raises no failure event of its own here.
      if (!chunk) {
        emit_event(event::MessageFailed{victim_text, kOutboxCapacityExceeded, removed ? removed->attempt_count : 0});
        // If the victim carried a connection request, the host hears of that as well, with the
        // recipient's name, besides the general failure.
        if (std::optional<std::string> recipient = take_connection_request(*victim)) {
          KLOG_WARN(kSendTarget, "Connection request undeliverable: outbox capacity exceeded",
                    {"recipient", *recipient}, {"message_id", victim_text});
          emit_event(event::connection_request_undeliverable(*recipient, victim_text, "outbox_capacity_exceeded"));
        }
      }
    }
  }

  if (box.contains(message.id)) return;
  const std::int64_t first = env_->wall_clock_ms();
  const std::int64_t last = env_->wall_clock_ms();
  // An attempt count of 0 marks an entry admitted but not yet sent. The admission time stands in
  // both time fields, so the entry already has its place in the eviction order.
  delivery::OutboxEntry entry{message, 0, first, last, std::nullopt, false};
  if (chunk) {
    outbox.admit_chunk(std::move(entry));
    return;
  }
  // Written before it is admitted, because admitting moves the entry away.
  delivery::persist_outbox_entry(persist_context(), entry);
  outbox.admit(std::move(entry));
}

void ProtocolCore::record_outbox_entry(const core::Message& message, std::optional<TransportType> transport,
                                       std::uint32_t attempt_count) {
  if (!message.requires_ack) return;
  const std::int64_t now = env_->wall_clock_ms();
  const bool chunk = is_chunk(message);
  delivery::Outbox& outbox = outbox_;
  const bool present = chunk ? outbox.chunk_outbox().contains(message.id) : outbox.contains(message.id);
  if (present) {
    outbox.update(message.id, [&](delivery::OutboxEntry& e) {
      e.message = message;
      // Admitted at 1000 and first sent at 1400, the entry gets 1400 as its first time. A second
      // send at 9000 finds a count of 1 and moves only the last time.
      if (e.attempt_count == 0) e.first_sent_at_ms = now;
      e.attempt_count = attempt_count;
      e.last_sent_at_ms = now;
      e.last_transport = transport;
    });
    return;
  }
  // No entry was admitted beforehand, or it has gone since, so this send creates one with its real
  // attempt count.
  delivery::OutboxEntry entry{message, attempt_count, now, now, transport, false};
  if (chunk) {
    outbox.admit_chunk(std::move(entry));
    return;
  }
  // Only the creation is written; later sends refresh the entry in memory.
  delivery::persist_outbox_entry(persist_context(), entry);
  outbox.admit(std::move(entry));
}

// True means that tracking began with this call; false means no acknowledgement is needed or one
// is already awaited, so a resend does not track the id twice. An error comes from the tracker
// itself.
std::expected<bool, ProtocolError> ProtocolCore::register_pending_ack(const core::Message& message) {
  if (!message.requires_ack) return false;
  if (acks_->is_pending(message.id)) return false;
  auto tracked = acks_->track(message.id, std::nullopt);
  if (!tracked) return std::unexpected(ProtocolError(std::move(tracked.error())));
  // Tracking this message may push out another one. That is reported as an event and does not make
  // this call fail.
  if (const std::optional<AckEviction>& evicted = *tracked)
    emit_event(event::AckEvicted{core::display_message_id(evicted->message_id),
                                 std::string(capitalised_priority(evicted->priority)), "capacity"});
  return true;
}

void SendPipeline::enforce_outbox_capacity(const core::Message& message) { core_.enforce_outbox_capacity(message); }

std::expected<bool, ProtocolError> SendPipeline::register_pending_ack(const core::Message& message) {
  return core_.register_pending_ack(message);
}

void SendPipeline::record_outbox_entry(const core::Message& message, std::optional<TransportType> transport,
                                       std::uint32_t attempt_count) {
  core_.record_outbox_entry(message, transport, attempt_count);
}

// The hook's signature asks for a result, but the core call yields none that is looked at, so this
// returns success whatever the flush achieved.
std::expected<void, ProtocolError> SendPipeline::flush_pending_messages(const std::string& peer) {
  core_.flush_pending_messages(peer);
  return {};
}

}  // namespace kestrane::protocol
