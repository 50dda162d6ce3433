#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/log.h"
#include "persistence/single_value_records.h"
#include "protocol/pending_decrypt.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/connection_request_owner.h"
#include "protocol_api/ports/mesh_carrier.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kTickSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kHandoffSweepIntervalSecs = 60;
constexpr std::uint32_t kRetriesPerTick = 20;
constexpr double kPacingCapacity = 24.0;
constexpr double kPacingRefillPerSec = 8.0;
constexpr std::uint32_t kDedupChangesBeforeWrite = 31;
constexpr std::uint64_t kDedupWriteIntervalNs = 5 * kTickSecondNs;
constexpr const char* kProcessTickSendTarget = "kestrane::protocol::send";

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

std::string transport_text(std::optional<TransportType> t) {
  return t ? std::string(transport_display_name(*t)) : std::string("none");
}

// Keeps the first error of a tick; later steps still run.
void keep_first(std::optional<ProtocolError>& first, ProtocolError error) {
  if (!first) first = std::move(error);
}

}  // namespace

std::expected<void, ProtocolError> ProtocolCore::process_tick() {
  {
    auto g = lock_shared_state();
    if (!g) return std::unexpected(std::move(g.error()));
    if ((*g)->run_state != RunState::Running) return {};
  }
  // A failing step is logged and remembered; the steps after it still run
  // and the first error is returned once the tick is done.
  std::optional<ProtocolError> first_error;

  MeshCarrier* carrier = modules_.mesh_carrier();
  if (carrier) carrier->carry(module_context_);
  sweep_handoffs();

  const std::uint32_t budget = retry_budget(env_->monotonic_ns());
  if (auto r = process_due_retries(budget); !r) keep_first(first_error, std::move(r.error()));

  if (auto r = process_ack_timeouts(); !r) keep_first(first_error, std::move(r.error()));

  expire_pending_decrypt(env_->monotonic_ns());
  persist_dedup_seen_set_if_due();
  run_maintenance_pass();
  if (carrier) carrier->refresh_role(module_context_);
  sample_telemetry();
  // The modules, in registration order, after the core's own work.
  if (auto r = tick_modules(); !r) keep_first(first_error, std::move(r.error()));

  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

void ProtocolCore::sweep_handoffs() {
  const std::uint64_t now = env_->monotonic_ns();
  if (elapsed(now, handoff_sweep_at_ns_) / kTickSecondNs < kHandoffSweepIntervalSecs) return;
  handoff_sweep_at_ns_ = now;
  send_road_.handoffs().sweep(env_->wall_clock_ms());
}

std::uint32_t ProtocolCore::retry_budget(std::uint64_t now_ns) {
  if (!config_.retry.pacing_enabled) return kRetriesPerTick;
  if (!pacing_refilled_at_ns_) {
    pacing_tokens_ = kPacingCapacity;
  } else {
    const std::uint64_t e = elapsed(now_ns, *pacing_refilled_at_ns_);
    const double secs = static_cast<double>(e / kTickSecondNs) + static_cast<double>(e % kTickSecondNs) / 1e9;
    pacing_tokens_ = std::min(pacing_tokens_ + secs * kPacingRefillPerSec, kPacingCapacity);
  }
  pacing_refilled_at_ns_ = now_ns;
  const double whole = std::floor(pacing_tokens_);
  const std::uint32_t tokens = whole <= 0.0 ? 0u : static_cast<std::uint32_t>(std::min(whole, 4294967295.0));
  return std::min(tokens, kRetriesPerTick);
}

std::expected<void, ProtocolError> ProtocolCore::process_due_retries(std::uint32_t budget) {
  std::optional<ProtocolError> first_error;
  std::uint32_t processed = 0;
  while (processed < budget) {
    std::optional<RetryEntry> due = send_road_.retries().take_due();
    if (!due) break;
    ++processed;
    RetryEntry& entry = *due;
    const std::string id_text = core::display_message_id(entry.id);
    const std::uint32_t next_count = saturating_inc(entry.retry_count);
    const std::optional<TransportType> previous = transports_.last_transport();

    if (ChunkMessageOwner* owner = modules_.chunk_message_owner();
        owner && entry.message.content_type == core::ContentType::FileChunk) {
      // A chunk is sealed afresh under the session's current epoch: the stale
      // ciphertext would be refused after a re-key.
      const std::optional<TransportType> kind = owner->chunk_transport(entry.id);
      std::optional<core::Message> fresh = owner->chunk_for_retry(entry.id, module_context_);
      retire_message(entry.id);
      if (fresh && kind) {
        if (auto r = module_context_.send_chunk_message(*fresh, *kind); !r)
          KLOG_WARN(kProtocolTarget, "Resealed chunk could not be sent", {"message_id", id_text},
                    {"error", r.error().display()});
        // The fresh message carries on the chunk's count, so its retries still end.
        send_road_.acks().set_attempts(fresh->id, next_count);
      }
      continue;
    }
    send_road_.enforce_outbox_capacity(entry.message);
    resend_resealed_messages(entry.message);
    auto sent = sender_->send(entry.message);
    const std::optional<TransportType> used = transports_.last_transport();

    if (sent) {
      auto tracked = send_road_.register_pending_ack(entry.message);
      if (!tracked) {
        // The message went out but its acknowledgement is not tracked: keep
        // it queued so a later tick tries again, and go on with the rest.
        KLOG_WARN(kProtocolTarget, "ACK registration failed after a retry send; re-queued", {"message_id", id_text},
                  {"error", tracked.error().display()});
        keep_first(first_error, std::move(tracked.error()));
        send_road_.retries().schedule_with_backoff(std::move(entry.message), next_count);
        continue;
      }
      if (*tracked)
        send_road_.acks().set_attempts(entry.id, next_count);
      else
        send_road_.acks().mark_resent(entry.id);
      send_road_.record_outbox_entry(entry.message, used, next_count);
      if (used) transports_.router().record_success(*used);
      KLOG_DEBUG(kProtocolTarget, "Retry send succeeded", {"message_id", id_text},
                 {"retry_count", std::to_string(entry.retry_count)}, {"transport", transport_text(used)});
      continue;
    }

    const std::string error_text = sent.error().display();
    const std::string recipient = entry.message.recipient.as_str();
    auto next_at = send_road_.retries().schedule_with_backoff(entry.message, next_count);
    if (previous) transports_.router().record_failure(*previous);
    if (next_at) events_.emit(event::MessageRetrying{id_text, recipient, next_count, *next_at});
    KLOG_DEBUG(kProtocolTarget, "Retry send failed, will retry later", {"message_id", id_text},
               {"retry_count", std::to_string(entry.retry_count)}, {"transport", transport_text(used)},
               {"error", error_text});
  }
  if (processed > 0) {
    KLOG_DEBUG(kProtocolTarget, "Processed retry queue entries", {"processed", std::to_string(processed)});
    if (config_.retry.pacing_enabled) pacing_tokens_ = std::max(pacing_tokens_ - processed, 0.0);
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<void, ProtocolError> ProtocolCore::process_ack_timeouts() {
  std::optional<ProtocolError> first_error;
  // Events of this step are delivered under the shared-state lock, as one
  // batch per entry. A poisoned lock is reported, then taken over so that
  // the entry's events and its media abort are not lost.
  auto lock_for = [&](const char* target, const char* failure_prefix) {
    auto g = lock_shared_state();
    if (g) return std::move(*g);
    KLOG_ERROR(target, failure_prefix + g.error().display());
    keep_first(first_error, std::move(g.error()));
    return shared_->lock_or_recover();
  };

  for (const TimedOutAck& t : send_road_.acks().collect_timeouts()) {
    const std::string id_text = core::display_message_id(t.id);
    if (t.attempts < config_.retry.max_retries) {
      if (const delivery::OutboxEntry* entry = send_road_.outbox().find(t.id)) {
        const std::string recipient = entry->message.recipient.as_str();
        const std::optional<TransportType> last = entry->last_transport;
        auto next_at = send_road_.retries().schedule_with_backoff(entry->message, t.attempts);
        if (last) transports_.router().record_failure(*last);
        if (next_at) events_.emit(event::MessageRetrying{id_text, recipient, t.attempts, *next_at});
        continue;
      }
      {
        auto g = lock_for(kProcessTickSendTarget, "Failed to lock shared state for missing outbox entry event: ");
        g.deliver_event(event::MessageFailed{id_text, "Message missing from outbox (cannot retry)", t.attempts});
      }
      abort_media_transfer_for_message(t.id, "missing outbox entry");
      continue;
    }

    if (has_outbox_entry(t.id)) {
      const std::string recipient = send_road_.outbox().outbox().at(t.id).message.recipient.as_str();
      if (const auto parked = send_road_.outbox().parked_count(recipient)) {
        KLOG_DEBUG(kProcessTickSendTarget, "ACK budget exhausted by reachability probes; re-parking instead of settling",
                   {"message_id", id_text}, {"recipient", recipient});
        send_road_.park_unreachable_dm(t.id, recipient, *parked, false);
        continue;
      }
    }
    {
      auto g = lock_for(kProtocolTarget, "Failed to lock shared state for message failed event: ");
      g.deliver_event(event::MessageFailed{id_text, "Max retries exceeded", t.attempts});
    }
    if (ConnectionRequestOwner* requests = modules_.connection_request_owner())
      requests->request_undeliverable(t.id, id_text, "max_retries_exceeded", module_context_);
    abort_media_transfer_for_message(t.id, "max retries exceeded");
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

// Only the handle's deduplicator exports its ids; in Bloom mode, or with a
// stand-in, the record is written empty.
bool ProtocolCore::persist_dedup_seen_set() {
  const persistence::PersistContext ctx = persist_context();
  if (!ctx.state_store) return false;
  std::vector<persistence::DedupSeenEntry> entries;
  for (auto& seen : dedup_->export_seen_ids(persistence::kDedupSeenExportLimit))
    entries.push_back({std::move(seen.id), static_cast<std::uint64_t>(std::max<std::int64_t>(seen.seen_at_ms, 0))});
  return persistence::store_dedup_seen_set(ctx, std::move(entries));
}

void ProtocolCore::persist_dedup_seen_set_if_due() {
  if (dedup_changes_ == 0) return;
  const std::uint64_t now = env_->monotonic_ns();
  if (dedup_changes_ <= kDedupChangesBeforeWrite && elapsed(now, dedup_persisted_at_ns_) < kDedupWriteIntervalNs)
    return;
  if (!persist_dedup_seen_set()) return;
  handover_->seen_set_written();
  dedup_changes_ = 0;
  dedup_persisted_at_ns_ = now;
}

}  // namespace kestrane::protocol
