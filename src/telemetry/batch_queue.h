#pragma once

// A telemetry pipe's queue of cut batches waiting for upload. It always lives
// in memory; while the pipe holds the claim on a protocol-state store it also
// keeps every batch and an index of them there as sealed records, so batches
// of one run are uploaded in a later one. Every operation runs under the
// pipe's queue lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/env.h"
#include "base/uuid.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"
#include "telemetry/queue_owners.h"
#include "telemetry/queued_batch.h"

namespace kestrane::telemetry {

inline constexpr std::uint64_t kMaxQueuedBatches = 64;
inline constexpr std::uint64_t kMaxQueuedBytes = 4'194'304;

class BatchQueue {
 public:
  // `env` seals the records and draws owner tokens; the process's system
  // Env when none is given.
  explicit BatchQueue(std::optional<std::string> app_id, std::shared_ptr<base::Env> env = nullptr);
  // A queue that goes away without releasing is no longer a live owner.
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  bool store_attached() const { return provider != nullptr; }
  base::Env& env() const { return *env_; }

  std::deque<QueuedBatch> batches;  // oldest first
  std::optional<std::string> app_id;
  std::shared_ptr<protocol::ProtocolStateStorageProvider> provider;
  protocol::RecordKey record_key{};  // all zero while no store is attached
  std::uint64_t next_seq = 0;
  std::uint64_t buffered_bytes = 0;  // body bytes of the queued batches
  std::uint64_t dropped_events = 0;  // events of batches evicted by the bounds
  std::uint64_t max_batches = kMaxQueuedBatches;
  std::uint64_t max_bytes = kMaxQueuedBytes;
  std::optional<OwnerToken> owner_token;
  bool index_dirty = false;

 private:
  std::shared_ptr<base::Env> env_;
};

struct StoreQueueRecord {
  std::string_view key_type;
  std::string key_id;
  base::Bytes value;  // the plain value; sealed by the write
};
struct DeleteQueueRecord {
  std::string_view key_type;
  std::string key_id;
};
using QueueRecordWrite = std::variant<StoreQueueRecord, DeleteQueueRecord>;

struct OwnerWriteOutcome {
  enum class Kind : std::uint8_t { Written, NotOwner, Failed };
  Kind kind = Kind::Written;
  std::string error;  // for Failed

  static OwnerWriteOutcome written() { return {Kind::Written, {}}; }
  static OwnerWriteOutcome not_owner() { return {Kind::NotOwner, {}}; }
  static OwnerWriteOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const OwnerWriteOutcome&) const = default;
};

inline constexpr std::string_view kOwnerRecordUnreadable = "the queue's owner record could not be read";
inline constexpr std::string_view kRecordNotSealed = "the record could not be sealed";

// Performs the write only while the store's owner record still holds this
// queue's token; a lost claim detaches the queue, its batches kept in memory.
OwnerWriteOutcome write_as_queue_owner(BatchQueue& queue, const QueueRecordWrite& write);
// The same with the owner list already locked by the caller.
OwnerWriteOutcome write_as_queue_owner_locked(BatchQueue& queue, LiveQueueOwners& owners,
                                              const QueueRecordWrite& write);

// Appends the batch (given without seq), stores it when a store is attached,
// then evicts the oldest batches past the bounds.
void push_telemetry_batch(BatchQueue& queue, QueuedBatch batch);
// Removes the oldest batch and deletes its record; nothing when empty.
std::optional<QueuedBatch> pop_oldest_batch(BatchQueue& queue);
// Deletes the record of a batch that has left the queue; a delete that is
// written or fails marks the index dirty.
OwnerWriteOutcome::Kind delete_batch_record(BatchQueue& queue, std::uint64_t seq);
// Rewrites the stored index when it no longer matches the queue.
void persist_batch_index(BatchQueue& queue);
// Evicts the oldest batches while the queue is past its bounds.
void apply_queue_bounds(BatchQueue& queue);

// Forgets the store: drops the provider, wipes the key, clears every seq.
void detach_queue_store(BatchQueue& queue);

// The value of a batch record: created_at_ms as 8 bytes little-endian, then the body.
base::Bytes batch_record_value(const QueuedBatch& batch);

}  // namespace kestrane::telemetry
