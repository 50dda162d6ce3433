/*
 * Keeps batches in memory and mirrors them into the attached store. Each record write or delete
 * first re-reads the owner record, and finding another token there, or none, turns the queue into
 * a memory-only one. Pushes and deletes only mark the index dirty; persist_batch_index later
 * writes it once for all of them. Callers hold the pipe's queue lock, and the live owner list is
 * locked inside it for each write.
 */
#include "telemetry/batch_queue.h"

#include "base/log.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "telemetry/batch_index.h"
#include "telemetry/log_target.h"

namespace kestrane::telemetry {
namespace {

using protocol::ProtocolStateError;

constexpr const char* kClaimLost =
    "the telemetry batch queue is owned by another pipe or was cleared; this pipe's batches stay in memory";
constexpr const char* kBatchNotPersisted = "telemetry batch could not be persisted; it stays in memory for this run";
constexpr const char* kBatchNotDeleted = "telemetry batch record could not be deleted";
constexpr const char* kIndexNotPersisted = "telemetry batch index could not be persisted";

// The caller holds the owner list's lock. The token leaves the list before it is reset, and the
// dirty flag is cleared because no store is left to write an index to.
void lose_claim(BatchQueue& queue, LiveQueueOwners& owners) {
  if (queue.owner_token) remove_live_owner(owners, *queue.owner_token);
  queue.owner_token.reset();
  detach_queue_store(queue);
  queue.index_dirty = false;
  KLOG_WARN(kPipeLogTarget, kClaimLost);
}

}  // namespace

BatchQueue::BatchQueue(std::optional<std::string> app_id, std::shared_ptr<base::Env> env)
    : app_id(std::move(app_id)), env_(env ? std::move(env) : base::system_env()) {}

// Writes nothing to the store: its records and owner record stay, and a later claim finds a token
// that is no longer live.
BatchQueue::~BatchQueue() {
  crypto::secure_zero(record_key);
  if (owner_token) {
    auto owners = base::lock_or_recover(live_queue_owners());
    remove_live_owner(*owners, *owner_token);
  }
}

void detach_queue_store(BatchQueue& queue) {
  queue.provider.reset();
  crypto::secure_zero(queue.record_key);
  // The numbers name records in the store being dropped and mean nothing in the next one, so
  // numbering restarts as well.
  for (auto& batch : queue.batches) batch.seq.reset();
  queue.next_seq = 0;
}

OwnerWriteOutcome write_as_queue_owner(BatchQueue& queue, const QueueRecordWrite& write) {
  // The caller must not already hold this lock; one that does uses the locked variant.
  auto owners = base::lock_or_recover(live_queue_owners());
  return write_as_queue_owner_locked(queue, *owners, write);
}

OwnerWriteOutcome write_as_queue_owner_locked(BatchQueue& queue, LiveQueueOwners& owners,
                                              const QueueRecordWrite& write) {
  if (!queue.provider || !queue.owner_token) return OwnerWriteOutcome::not_owner();
  auto& provider = *queue.provider;

  auto stored = provider.load(kBatchOwnerKeyType, kBatchOwnerKeyId);
  if (!stored) {
    // Only a missing or corrupted record proves the claim lost. Any other error fails this write
    // but keeps the claim, so a later write can succeed.
    auto kind = stored.error().kind();
    if (kind != ProtocolStateError::Kind::NotFound && kind != ProtocolStateError::Kind::Corrupted)
      return OwnerWriteOutcome::failed(std::string(kOwnerRecordUnreadable));
    lose_claim(queue, owners);
    return OwnerWriteOutcome::not_owner();
  }
  if (!*stored) {
    lose_claim(queue, owners);
    return OwnerWriteOutcome::not_owner();
  }
  auto token = protocol::open_sealed_record(queue.record_key, kBatchOwnerKeyType, kBatchOwnerKeyId, **stored);
  // The size is checked first because std::equal reads as many token bytes as the record holds.
  if (!token || token->size() != 16 ||
      !std::equal(token->begin(), token->end(), queue.owner_token->bytes().begin())) {
    lose_claim(queue, owners);
    return OwnerWriteOutcome::not_owner();
  }

  protocol::StateResult<void> result;
  if (const auto* store = std::get_if<StoreQueueRecord>(&write)) {
    auto sealed = protocol::seal_record(queue.record_key, store->key_type, store->key_id, store->value,
                                        crypto::Random(queue.env()));
    if (!sealed) return OwnerWriteOutcome::failed(std::string(kRecordNotSealed));
    result = provider.store(store->key_type, store->key_id, *sealed);
  } else {
    const auto& del = std::get<DeleteQueueRecord>(write);
    result = provider.remove(del.key_type, del.key_id);
  }
  if (!result) return OwnerWriteOutcome::failed(result.error().display());
  return OwnerWriteOutcome::written();
}

base::Bytes batch_record_value(const QueuedBatch& batch) {
  base::Bytes value;
  value.reserve(8 + batch.body.size());
  // Shifting the unsigned form puts the low byte first: 513 is stored as 01 02 and six zeros.
  auto at = static_cast<std::uint64_t>(batch.created_at_ms);
  for (int i = 0; i < 8; ++i) value.push_back(static_cast<std::uint8_t>(at >> (8 * i)));
  value.insert(value.end(), batch.body.begin(), batch.body.end());
  return value;
}

void push_telemetry_batch(BatchQueue& queue, QueuedBatch batch) {
  batch.seq.reset();
  if (queue.store_attached()) {
    const std::uint64_t seq = queue.next_seq;
    auto outcome =
        write_as_queue_owner(queue, StoreQueueRecord{kBatchKeyType, batch_key_id(seq), batch_record_value(batch)});
    if (outcome.kind == OwnerWriteOutcome::Kind::Failed)
      KLOG_WARN(kPipeLogTarget, kBatchNotPersisted, {"error", outcome.error});
    // After a lost claim the queue is detached and next_seq is 0, so the batch stays without a
    // number.
    if (outcome.kind != OwnerWriteOutcome::Kind::NotOwner) {
      // A failed store still takes the number: numbers are never reused.
      queue.next_seq = seq + 1;
      batch.seq = seq;
      queue.index_dirty = true;
    }
  }
  queue.buffered_bytes += batch.body.size();
  queue.batches.push_back(std::move(batch));
  apply_queue_bounds(queue);
}

void apply_queue_bounds(BatchQueue& queue) {
  // The limits hold even for a single batch: with max_bytes at 4,194,304, a lone body of 5,000,000
  // bytes is evicted and the queue ends up empty.
  while (!queue.batches.empty() &&
         (queue.batches.size() > queue.max_batches || queue.buffered_bytes > queue.max_bytes)) {
    auto evicted = pop_oldest_batch(queue);
    if (evicted) queue.dropped_events += evicted->event_count;
  }
}

OwnerWriteOutcome::Kind delete_batch_record(BatchQueue& queue, std::uint64_t seq) {
  auto outcome = write_as_queue_owner(queue, DeleteQueueRecord{kBatchKeyType, batch_key_id(seq)});
  switch (outcome.kind) {
    case OwnerWriteOutcome::Kind::Written: queue.index_dirty = true; break;
    case OwnerWriteOutcome::Kind::NotOwner: break;
    case OwnerWriteOutcome::Kind::Failed:
      KLOG_DEBUG(kPipeLogTarget, kBatchNotDeleted, {"error", outcome.error});
      // The batch has left the queue even though its record remains, so the stored index still has
      // to drop it.
      queue.index_dirty = true;
      break;
  }
  return outcome.kind;
}

std::optional<QueuedBatch> pop_oldest_batch(BatchQueue& queue) {
  if (queue.batches.empty()) return std::nullopt;
  QueuedBatch batch = std::move(queue.batches.front());
  queue.batches.pop_front();
  // Clamped so that the unsigned count cannot wrap below zero.
  queue.buffered_bytes -= std::min<std::uint64_t>(queue.buffered_bytes, batch.body.size());
  if (batch.seq) delete_batch_record(queue, *batch.seq);
  // A lost claim found by the delete above clears every seq, this one's too.
  if (!queue.store_attached()) batch.seq.reset();
  return batch;
}

void persist_batch_index(BatchQueue& queue) {
  if (!queue.index_dirty) return;
  if (!queue.store_attached()) {
    queue.index_dirty = false;
    return;
  }
  BatchIndex index{queue.next_seq, {}, queue.app_id};
  // Batches held only in memory are left out: numbers 4, none and 6 give the order 4, 6.
  for (const auto& batch : queue.batches)
    if (batch.seq) index.order.push_back(*batch.seq);
  auto outcome = write_as_queue_owner(
      queue, StoreQueueRecord{kBatchIndexKeyType, std::string(kBatchIndexKeyId), base::to_bytes(write_batch_index(index))});
  if (outcome.kind == OwnerWriteOutcome::Kind::Failed) {
    KLOG_WARN(kPipeLogTarget, kIndexNotPersisted, {"error", outcome.error});
    // The flag stays set, so the next call tries again.
    return;
  }
  queue.index_dirty = false;
}

}  // namespace kestrane::telemetry
