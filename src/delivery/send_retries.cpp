// The send road's steps of the tick: hand-off cool-downs swept once a
// minute, the due retries (paced when pacing is on), the overdue
// acknowledgements, and its share of the maintenance pass.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "base/log.h"
#include "delivery/host_outcomes.h"
#include "delivery/send_road.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/module_registry.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol_api/ports/connection_request_owner.h"

namespace kestrane::delivery {
namespace {

constexpr const char* kRetriesTarget = "kestrane::protocol";
constexpr std::uint64_t kRetriesSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kHandoffSweepIntervalSecs = 60;
constexpr std::uint32_t kRetriesPerTick = 20;
constexpr double kPacingCapacity = 24.0;
constexpr double kPacingRefillPerSec = 8.0;
constexpr std::int64_t kTimedOutAckPurgeAgeMs = 300'000;

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

std::string retry_transport_text(std::optional<TransportType> t) {
  return t ? std::string(protocol::transport_display_name(*t)) : std::string("none");
}

// Keeps the first error of a step; later entries still run.
void keep_first_error(std::optional<ProtocolError>& first, ProtocolError error) {
  if (!first) first = std::move(error);
}

}  // namespace

void SendRoad::sweep_handoffs() {
  const std::uint64_t now = env_.monotonic_ns();
  if (elapsed_since(now, handoff_sweep_at_ns_) / kRetriesSecondNs < kHandoffSweepIntervalSecs) return;
  handoff_sweep_at_ns_ = now;
  handoffs_.sweep(env_.wall_clock_ms());
}

std::uint32_t SendRoad::retry_budget(std::uint64_t now_ns) {
  if (!links_.config.retry.pacing_enabled) return kRetriesPerTick;
  if (!pacing_refilled_at_ns_) {
    pacing_tokens_ = kPacingCapacity;
  } else {
    const std::uint64_t e = elapsed_since(now_ns, *pacing_refilled_at_ns_);
    const double secs =
        static_cast<double>(e / kRetriesSecondNs) + static_cast<double>(e % kRetriesSecondNs) / 1e9;
    pacing_tokens_ = std::min(pacing_tokens_ + secs * kPacingRefillPerSec, kPacingCapacity);
  }
  pacing_refilled_at_ns_ = now_ns;
  const double whole = std::floor(pacing_tokens_);
  const std::uint32_t tokens = whole <= 0.0 ? 0u : static_cast<std::uint32_t>(std::min(whole, 4294967295.0));
  return std::min(tokens, kRetriesPerTick);
}

std::optional<double> SendRoad::retry_pacing_tokens() const {
  return pacing_refilled_at_ns_ ? std::optional<double>(pacing_tokens_) : std::nullopt;
}

bool SendRoad::retry_is_hosts(const protocol::RetryEntry& entry) const {
  const OutboxEntry* held = outbox_.find(entry.id);
  return held ? host_was_handed_id(held) : host_handed_content(entry.message.content);
}

std::expected<void, ProtocolError> SendRoad::process_due_retries() {
  const std::uint32_t budget = retry_budget(env_.monotonic_ns());
  // The library's own retries (key packages, probes, Welcomes, ...) take
  // the turn in the queue's order up to half of it; past that, a retry of
  // the host's that is due goes before them. Otherwise a flood of its own
  // frames due just before the host's message would hold it back a tick
  // for every 20 of them, and so each later retry of it.
  const std::uint32_t own_share = budget / 2;
  std::uint32_t own_taken = 0;
  bool hosts_may_wait = true;
  std::optional<ProtocolError> first_error;
  std::uint32_t processed = 0;
  while (processed < budget) {
    std::optional<protocol::RetryEntry> due;
    bool host_retry = false;
    if (own_taken >= own_share && hosts_may_wait) {
      due = retries_->take_due_if([this](const protocol::RetryEntry& e) { return retry_is_hosts(e); });
      host_retry = hosts_may_wait = due.has_value();
    }
    if (!due) {
      due = retries_->take_due();
      if (!due) break;
      host_retry = retry_is_hosts(*due);
    }
    if (!host_retry) ++own_taken;
    ++processed;
    protocol::RetryEntry& entry = *due;
    const std::string id_text = core::display_message_id(entry.id);
    const std::uint32_t next_count = saturating_inc(entry.retry_count);
    const std::optional<TransportType> previous = links_.transports.last_transport();

    if (protocol::ChunkMessageOwner* owner = modules_ ? modules_->chunk_message_owner() : nullptr;
        owner && entry.message.content_type == core::ContentType::FileChunk) {
      // A chunk is sealed afresh under the session's current epoch: the stale
      // ciphertext would be refused after a re-key.
      const std::optional<TransportType> kind = owner->chunk_transport(entry.id);
      std::optional<core::Message> fresh = owner->chunk_for_retry(entry.id);
      retire_message(entry.id);
      if (fresh && kind) {
        if (auto r = send_chunk_message(*fresh, *kind); !r)
          KLOG_WARN(kRetriesTarget, "Resealed chunk could not be sent", {"message_id", id_text},
                    {"error", r.error().display()});
        // The fresh message carries on the chunk's count, so its retries still end.
        acks_->set_attempts(fresh->id, next_count);
      }
      continue;
    }
    enforce_outbox_capacity(entry.message);
    // Held until the recipient's next session, which sends it when it is
    // confirmed; this retry counts as a try no link took.
    if (!resend_resealed_messages(entry.message)) {
      (void)retries_->remove(id_text);
      note_attempts(entry.id, next_count);
      if (next_count >= links_.config.retry.max_retries) {
        if (std::optional<ProtocolError> e = retries_spent(entry.id, next_count)) keep_first_error(first_error, *e);
        continue;
      }
      (void)retries_->schedule_with_backoff(std::move(entry.message), next_count);
      continue;
    }
    auto sent = links_.sender.send(entry.message);
    const std::optional<TransportType> used = links_.transports.last_transport();

    if (sent) {
      // Accepted by a transport that may not reach the recipient: the
      // neighbours get it again too, as on the first try.
      if (!peer_directly_reachable(entry.message.recipient.as_str())) hand_to_neighbors(entry.message, next_count);
      auto tracked = register_pending_ack(entry.message);
      if (!tracked) {
        // The message went out but its acknowledgement is not tracked: keep
        // it queued so a later tick tries again, and go on with the rest.
        KLOG_WARN(kRetriesTarget, "ACK registration failed after a retry send; re-queued", {"message_id", id_text},
                  {"error", tracked.error().display()});
        keep_first_error(first_error, std::move(tracked.error()));
        retries_->schedule_with_backoff(std::move(entry.message), next_count);
        continue;
      }
      if (!*tracked) acks_->mark_resent(entry.id);
      record_outbox_entry(entry.message, used, next_count);
      acks_->set_attempts(entry.id, attempts_of(entry.id, next_count));
      if (used) links_.transports.router().record_success(*used);
      KLOG_DEBUG(kRetriesTarget, "Retry send succeeded", {"message_id", id_text},
                 {"retry_count", std::to_string(entry.retry_count)}, {"transport", retry_transport_text(used)});
      continue;
    }

    const std::string error_text = sent.error().display();
    const std::string recipient = entry.message.recipient.as_str();
    if (previous) links_.transports.router().record_failure(*previous);
    note_attempts(entry.id, next_count);
    // The retries count here as they do for an overdue acknowledgement: once
    // they are spent the message ends, rather than waiting out its lifetime.
    if (next_count >= links_.config.retry.max_retries) {
      KLOG_DEBUG(kRetriesTarget, "Retry send failed and the retries are spent", {"message_id", id_text},
                 {"retry_count", std::to_string(entry.retry_count)}, {"error", error_text});
      if (std::optional<ProtocolError> e = retries_spent(entry.id, next_count)) keep_first_error(first_error, *e);
      continue;
    }
    // The same road as the first try: the neighbours carry it again.
    const std::uint32_t handed = hand_to_neighbors(entry.message, next_count);
    auto next_at = schedule_after_handoff(entry.message, next_count, handed);
    // News to the host as its outcome is: only for an id a call handed it.
    if (next_at && host_was_handed_id(outbox_.find(entry.id)))
      emit(protocol::event::MessageRetrying{id_text, recipient, next_count, *next_at});
    KLOG_DEBUG(kRetriesTarget, "Retry send failed, will retry later", {"message_id", id_text},
               {"retry_count", std::to_string(entry.retry_count)}, {"transport", retry_transport_text(used)},
               {"error", error_text});
  }
  if (processed > 0) {
    KLOG_DEBUG(kRetriesTarget, "Processed retry queue entries", {"processed", std::to_string(processed)});
    if (links_.config.retry.pacing_enabled) pacing_tokens_ = std::max(pacing_tokens_ - processed, 0.0);
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<void, ProtocolError> SendRoad::process_ack_timeouts() {
  std::optional<ProtocolError> first_error;
  // A poisoned shared-state lock is reported, then taken over so that the
  // entry's event and its media abort are not lost.
  auto deliver = [&](const char* target, const char* failure_prefix, ProtocolEvent event) {
    if (std::optional<ProtocolError> e = surroundings_.emit_taking_over(std::move(event))) {
      KLOG_ERROR(target, failure_prefix + e->display());
      keep_first_error(first_error, std::move(*e));
    }
  };

  const std::vector<protocol::TimedOutAck> timed_out = acks_->collect_timeouts();
  // Known before any is handled: a transfer that ends retires its other chunk messages.
  std::set<MessageId> chunks;
  for (const protocol::TimedOutAck& t : timed_out)
    if (outbox_.chunk_outbox().contains(t.id)) chunks.insert(t.id);
  for (const protocol::TimedOutAck& t : timed_out) {
    const std::string id_text = core::display_message_id(t.id);
    // A chunk whose transfer ended in this pass went with it.
    if (chunks.contains(t.id) && !outbox_.chunk_outbox().contains(t.id)) continue;
    if (t.attempts < links_.config.retry.max_retries) {
      if (const OutboxEntry* entry = outbox_.find(t.id)) {
        const std::string recipient = entry->message.recipient.as_str();
        const std::optional<TransportType> last = entry->last_transport;
        const bool announced = host_was_handed_id(entry);
        auto next_at = retries_->schedule_with_backoff(entry->message, t.attempts);
        if (last) links_.transports.router().record_failure(*last);
        if (next_at && announced) emit(protocol::event::MessageRetrying{id_text, recipient, t.attempts, *next_at});
        continue;
      }
      deliver(kSendTarget, "Failed to lock shared state for missing outbox entry event: ",
              protocol::event::MessageFailed{id_text, "Message missing from outbox (cannot retry)", t.attempts});
      abort_media_transfer_for_message(t.id, "missing outbox entry");
      continue;
    }

    if (std::optional<ProtocolError> e = retries_spent(t.id, t.attempts)) keep_first_error(first_error, *e);
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::optional<ProtocolError> SendRoad::retries_spent(const MessageId& id, std::uint32_t attempts) {
  const std::string id_text = core::display_message_id(id);
  // A parked recipient's message ends here too: parking it again would try
  // it beyond max_retries and keep it open past the bound the host is told.
  // A chunk's failure is its transfer's (media_send_failed), not a message_failed of its own.
  if (outbox_.chunk_outbox().contains(id)) {
    abort_media_transfer_for_message(id, "max retries exceeded");
    return std::nullopt;
  }
  // A poisoned shared-state lock is reported, then taken over so that the
  // event and the media abort are not lost.
  std::optional<ProtocolError> error;
  if (host_was_handed_id(outbox_.find(id)))
    error = surroundings_.emit_taking_over(protocol::event::MessageFailed{id_text, "Max retries exceeded", attempts});
  if (error) KLOG_ERROR(kRetriesTarget, "Failed to lock shared state for message failed event: " + error->display());
  if (protocol::ConnectionRequestOwner* requests = modules_ ? modules_->connection_request_owner() : nullptr)
    requests->request_undeliverable(id, id_text, "max_retries_exceeded");
  abort_media_transfer_for_message(id, "max retries exceeded");
  return error;
}

void SendRoad::expire_pending_sessions(std::int64_t now_ms) {
  auto running = surroundings_.running();
  pending_sessions_.expire(now_ms, running && *running);
}

void SendRoad::run_maintenance() {
  retries_->purge_expired();
  const std::int64_t now_ms = env_.wall_clock_ms();
  if (const auto deadline = pending_sessions_.earliest_deadline_ms(); deadline && now_ms >= *deadline)
    expire_pending_sessions(now_ms);
  sweep_outbox_lifetimes();
  acks_->purge_timed_out(kTimedOutAckPurgeAgeMs);
}

}  // namespace kestrane::delivery
