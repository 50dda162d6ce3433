/*
 * Runs a pipe's flush pass in a fixed order: claim a pending store attachment, cut the buffered
 * events into queued batches, then upload from the front of the queue while the rules allow it.
 * The shared state sits in PipeShared, with separate locks for recording, queue, upload and
 * pending attachment, and atomics for counters and flags. Battery deferral stops only the upload
 * step; by then the events are already cut and queued.
 */
#include "telemetry/flush_pass.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "telemetry/batch_writer.h"
#include "telemetry/flush_reason.h"
#include "telemetry/upload_rules.h"

namespace kestrane::telemetry {
namespace {

constexpr const char* kSwitchedOffWarning =
    "hosted telemetry is switched off for this application in the developer portal; the queue was dropped and "
    "nothing more is collected until enable_telemetry";

// The value replaces the earlier one instead of being added, so repeated calls do not count a drop
// twice.
void copy_queue_drops(PipeShared& p, const BatchQueue& q) { p.queue_dropped_events.store(q.dropped_events); }

std::uint32_t random_u32(base::Env& env) { return static_cast<std::uint32_t>(env.random_u64()); }

// Cuts what the recording side buffered into batches and queues them.
void cut_and_queue(PipeShared& p, std::int64_t now) {
  // The recording lock lasts only for this statement, so recorders are not held up while the
  // batches are written.
  std::deque<QueuedEvent> taken = base::lock_or_recover(p.recording)->take_buffer();
  if (taken.empty()) return;
  // The buffer has been emptied by now, so its events are counted as dropped rather than left to
  // build up.
  if (p.switched_off.load()) {
    p.dropped_events.fetch_add(taken.size());
    return;
  }
  const TelemetryConfig& c = p.config;
  BatchSettings settings;
  settings.max_batch_bytes = c.max_batch_bytes;
  settings.debug_logging = c.debug_logging;
  if (c.include_device_id) settings.device_id = *base::lock_or_recover(p.install_id);
  settings.app_version = c.app_version;
  settings.os = std::string(os_text(c.os));
  settings.os_major = c.os_major;
  std::vector<QueuedBatch> cut;
  cut_batches(settings, taken, now, *p.env, cut);
  // The queue is locked only after the JSON has been written, and its index is persisted once for
  // all new batches.
  auto q = base::lock_or_recover(p.queue);
  for (QueuedBatch& b : cut) push_telemetry_batch(*q, std::move(b));
  persist_batch_index(*q);
  copy_queue_drops(p, *q);
}

}  // namespace

void apply_pending_attachment(PipeShared& p) {
  // Taking the claim out leaves the slot empty, and its lock is released before the queue lock is
  // taken.
  std::optional<BatchQueueClaim> claim = std::exchange(*base::lock_or_recover(p.pending_attachment), std::nullopt);
  if (!claim) return;
  std::optional<BatchQueueClaim> handed_back;
  {
    auto q = base::lock_or_recover(p.queue);
    ClaimResult r = claim_batch_queue(*q, std::move(*claim));
    if (r.outcome == ClaimOutcome::Claimed) {
      // A claim made while telemetry is switched off empties the queue at once and counts each
      // batch's events as dropped.
      if (p.switched_off.load())
        while (auto b = pop_oldest_batch(*q)) p.dropped_events.fetch_add(b->event_count);
      p.claim_retry.store(false);
    } else {
      handed_back = std::move(r.handed_back);
      // Only a store owned by another live pipe asks for a retry, though a claim handed back for
      // another outcome is put back as pending too.
      p.claim_retry.store(r.outcome == ClaimOutcome::OwnedByLivePipe);
    }
    persist_batch_index(*q);
    copy_queue_drops(p, *q);
  }
  if (handed_back) {
    // A newer attachment that arrived meanwhile wins.
    auto pending = base::lock_or_recover(p.pending_attachment);
    if (!*pending) *pending = std::move(handed_back);
  }
}

void release_queue(PipeShared& p) {
  auto q = base::lock_or_recover(p.queue);
  release_batch_queue(*q);
}

FlushOutcome run_flush_pass(PipeShared& p, std::uint8_t reasons, std::optional<std::uint64_t> deadline_ns) {
  const std::int64_t now = p.env->wall_clock_ms();
  apply_pending_attachment(p);
  cut_and_queue(p, now);

  // Any single urgent bit is enough: kTimer | kShutdown is forced, while kTimer | kStoreAttach can
  // be deferred.
  const bool forced = (reasons & flush_reason::kUrgent) != 0;
  if (const auto level = battery_deferral_level(forced, p.power.load())) {
    KLOG_DEBUG(kPipeLogTarget, "telemetry flush deferred on battery", {"battery_level", std::to_string(*level)});
    auto u = base::lock_or_recover(p.upload);
    return FlushOutcome{u->backoff_active, u->retry_not_before_ms};
  }

  // The queue is locked before the upload state, and both stay locked through the sends, so a
  // thread that needs either waits for the transfers. The optional allows the queue lock to be
  // released early.
  auto q = std::make_optional(base::lock_or_recover(p.queue));
  auto u = base::lock_or_recover(p.upload);
  UploadTally tally;
  // Checked between batches, so a send already under way is not cut off; without a deadline it is
  // false.
  const auto deadline_passed = [&] { return deadline_ns && p.env->monotonic_ns() > *deadline_ns; };
  while (upload_may_continue(**q, *u, tally, now, deadline_passed())) {
    // A stale front batch is dropped without a send, and the loop conditions are tested again for
    // the next one.
    if (drop_front_if_stale(**q, tally, now)) continue;
    const QueuedBatch& batch = (*q)->batches.front();
    const std::string batch_id = batch.batch_id.to_string();
    const std::uint32_t events = batch.event_count;
    const ClassifiedUpload answer = classify_upload_result(
        p.upload_service.transport->send(build_upload_request(p.upload_service.url, *u, batch)), now);
    KLOG_DEBUG(kPipeLogTarget, "telemetry batch sent", {"batch_id", batch_id}, {"events", std::to_string(events)},
               {"outcome", std::to_string(answer.outcome.number())});
    if (!apply_upload_outcome(**q, *u, tally, answer, now, random_u32(*p.env))) break;
  }
  persist_batch_index(**q);
  copy_queue_drops(p, **q);
  // The queue is finished with, so its lock goes before the counters are updated; the upload lock
  // is kept because last_error and the backoff are still read.
  q.reset();

  p.sent_events.fetch_add(tally.sent);
  p.accepted_events.fetch_add(tally.accepted);
  p.dropped_events.fetch_add(tally.dropped);
  if (tally.batches_sent > 0) p.last_success_ms.store(now);
  // exchange returns the old flag, so the warning is logged only by the pass that switches
  // collection off.
  if (tally.switched_off && !p.switched_off.exchange(true))
    KLOG_WARN(kPipeLogTarget, kSwitchedOffWarning, {"dropped_events", std::to_string(tally.dropped)});
  *base::lock_or_recover(p.stats_error) = u->last_error;
  return FlushOutcome{u->backoff_active, u->retry_not_before_ms};
}

}  // namespace kestrane::telemetry
