/*
 * Moves a batch queue onto a store and off it again, under the pipe's queue lock. A claim first
 * settles ownership through the sealed owner record and the process-wide list of live tokens, then
 * attaches the provider and key, loads the stored batches and pushes the waiting ones behind them.
 * Ownership has to come first, because the deletes and index writes that follow go through
 * write_as_queue_owner, which checks the token against the store. A claim that cannot be settled
 * is handed back with the queue's current store left as it was.
 */
#include "telemetry/batch_claim.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "telemetry/batch_index.h"
#include "telemetry/log_target.h"
#include "telemetry/stored_batch.h"

namespace kestrane::telemetry {
namespace {

using protocol::ProtocolStateError;

constexpr const char* kRekeyFailed =
    "telemetry batch queue could not take the new record key; it keeps the old one until it can";
constexpr const char* kClaimFailed = "telemetry batch queue could not be claimed; batches stay in memory until it can";
constexpr const char* kUnreadableDiscarded = "queued telemetry batches could not be opened on load and were discarded";
constexpr const char* kOtherAppDiscarded =
    "queued telemetry batches were cut under a different app id and were discarded";

// Corrupted counts as absent, so a damaged owner record can be overwritten by a fresh claim. Other
// errors may hide a valid owner, so the claim must be retried instead.
bool is_absence(const ProtocolStateError& e) {
  return e.kind() == ProtocolStateError::Kind::NotFound || e.kind() == ProtocolStateError::Kind::Corrupted;
}

// The 16 bytes of a token when `sealed` opens under `key` and holds exactly that many.
std::optional<OwnerToken> open_owner_token(const protocol::RecordKey& key, base::ByteView sealed) {
  auto plain = protocol::open_sealed_record(key, kBatchOwnerKeyType, kBatchOwnerKeyId, sealed);
  if (!plain || plain->size() != 16) return std::nullopt;
  base::Uuid::Bytes16 bytes{};
  std::copy(plain->begin(), plain->end(), bytes.begin());
  return OwnerToken(bytes);
}

// Callers reset the old provider and wipe the old key first. The key is copied, so the claim's
// copy is wiped here.
void attach(BatchQueue& queue, BatchQueueClaim& claim) {
  queue.provider = std::move(claim.provider);
  queue.record_key = claim.record_key;
  crypto::secure_zero(claim.record_key);
}

ClaimResult hand_back(ClaimOutcome outcome, BatchQueueClaim claim) { return {outcome, std::move(claim)}; }

// Any failure yields an empty index with next_seq 0. The load then finds no batch record listed
// and deletes them all as stale.
BatchIndex read_stored_index(BatchQueue& queue) {
  auto stored = queue.provider->load(kBatchIndexKeyType, kBatchIndexKeyId);
  if (!stored || !*stored) return {};
  auto plain = protocol::open_sealed_record(queue.record_key, kBatchIndexKeyType, kBatchIndexKeyId, **stored);
  if (!plain) return {};
  auto index = read_batch_index(base::as_chars(*plain));
  if (!index) return {};
  return std::move(*index);
}

// Reverses the prefix written by batch_record_value: bytes 01 02 followed by six zeros give
// 0x0201, which is 513.
std::int64_t read_le_i64(base::ByteView bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Writes straight to the provider, because write_as_queue_owner needs a matching owner record to
// be there already.
std::expected<void, std::string> write_queue_owner_record(protocol::ProtocolStateStorageProvider& provider,
                                                          const protocol::RecordKey& record_key,
                                                          const OwnerToken& token, base::Env& env) {
  auto sealed =
      protocol::seal_record(record_key, kBatchOwnerKeyType, kBatchOwnerKeyId, token.bytes(), crypto::Random(env));
  if (!sealed) return std::unexpected(std::string(kOwnerRecordNotSealed));
  auto stored = provider.store(kBatchOwnerKeyType, kBatchOwnerKeyId, *sealed);
  if (!stored) return std::unexpected(stored.error().display());
  return {};
}

ClaimResult claim_batch_queue(BatchQueue& queue, BatchQueueClaim claim) {
  if (!claim.provider) {
    release_batch_queue(queue);
    return {};
  }

  // Held from reading the owner record until the new token is listed, so two queues of this
  // process cannot both find the store free. The release above runs before this lock because it
  // takes the lock itself.
  auto owners = base::lock_or_recover(live_queue_owners());

  auto stored = claim.provider->load(kBatchOwnerKeyType, kBatchOwnerKeyId);
  if (!stored && !is_absence(stored.error())) return hand_back(ClaimOutcome::RetryLater, std::move(claim));
  const bool absent = !stored || !*stored;
  std::optional<OwnerToken> recorded;
  if (!absent) recorded = open_owner_token(claim.record_key, **stored);

  // A queue that already holds a claim may only be getting a new provider or key. With the owner
  // record gone there is nothing to adopt, and a fresh claim is made.
  if (queue.owner_token && queue.store_attached() && !absent) {
    bool adopt = recorded == queue.owner_token;
    // The record did not yield our token under the claim's key, so it is tried under the key the
    // queue still holds.
    if (!adopt && open_owner_token(queue.record_key, **stored) == queue.owner_token) {
      // Still ours under the old key: move the owner record to the new one.
      auto rekeyed = write_queue_owner_record(*claim.provider, claim.record_key, *queue.owner_token, queue.env());
      if (!rekeyed) {
        KLOG_WARN(kPipeLogTarget, kRekeyFailed, {"error", rekeyed.error()});
        return hand_back(ClaimOutcome::RetryLater, std::move(claim));
      }
      adopt = true;
    }
    if (adopt) {
      // Only the provider and key change here. The token, batches and their numbers stay, and
      // nothing is loaded.
      queue.provider.reset();
      crypto::secure_zero(queue.record_key);
      attach(queue, claim);
      return {};
    }
  }

  // A fresh claim.
  if (recorded && holds_live_owner(*owners, *recorded)) return hand_back(ClaimOutcome::OwnedByLivePipe, std::move(claim));
  OwnerToken token = base::Uuid::new_v4(queue.env());
  auto written = write_queue_owner_record(*claim.provider, claim.record_key, token, queue.env());
  if (!written) {
    KLOG_WARN(kPipeLogTarget, kClaimFailed, {"error", written.error()});
    return hand_back(ClaimOutcome::RetryLater, std::move(claim));
  }
  // The old token is given up only once the new record is written, so a failed write leaves the
  // earlier claim intact.
  if (queue.owner_token) remove_live_owner(*owners, *queue.owner_token);
  queue.owner_token = token;
  owners->push_back(token);
  { auto release_owner_list = std::move(owners); }  // the load below takes it per write

  queue.provider.reset();
  crypto::secure_zero(queue.record_key);
  attach(queue, claim);

  // Set aside because the load replaces queue.batches. Pushing them afterwards gives them numbers
  // in this store and places them behind the older stored batches.
  std::deque<QueuedBatch> waiting = std::move(queue.batches);
  queue.batches.clear();
  queue.buffered_bytes = 0;
  load_telemetry_batches(queue);

  std::unordered_set<base::Uuid> loaded;
  for (const auto& batch : queue.batches) loaded.insert(batch.batch_id);
  for (auto& batch : waiting) {
    // A waiting batch may already have a record in this store; queueing it again would upload it
    // twice.
    if (loaded.contains(batch.batch_id)) continue;
    push_telemetry_batch(queue, std::move(batch));
  }
  persist_batch_index(queue);
  return {};
}

void load_telemetry_batches(BatchQueue& queue) {
  if (!queue.store_attached()) return;
  auto& provider = *queue.provider;

  BatchIndex index = read_stored_index(queue);
  std::vector<std::string> stale;
  std::unordered_set<std::string> stale_set;
  // Keeps first-seen order and drops repeats, since a key can come from both the index and the
  // listing.
  auto mark_stale = [&](std::string key_id) {
    if (stale_set.insert(key_id).second) stale.push_back(std::move(key_id));
  };
  std::uint64_t other_app = 0;
  std::uint64_t unreadable = 0;
  // An index without an app id is accepted. On a mismatch only the order is dropped; next_seq
  // still carries on from the stored index.
  if (index.app_id && index.app_id != queue.app_id) {
    for (auto seq : index.order) mark_stale(batch_key_id(seq));
    other_app = index.order.size();
    index.order.clear();
  }

  std::deque<QueuedBatch> loaded;
  std::uint64_t loaded_bytes = 0;
  std::size_t loaded_count = 0;        // read, whether kept or evicted by the bounds
  std::vector<std::uint64_t> evicted;  // past the bounds while loading
  for (auto seq : index.order) {
    auto key_id = batch_key_id(seq);
    auto stored = provider.load(kBatchKeyType, key_id);
    // A listed record that no longer exists needs no delete and is not counted as unreadable; the
    // count comparison below still marks the index dirty. Other load errors fall through and are
    // treated as unreadable.
    if (stored ? !*stored : stored.error().kind() == ProtocolStateError::Kind::NotFound) continue;
    std::optional<base::Bytes> plain;
    if (stored) plain = protocol::open_sealed_record(queue.record_key, kBatchKeyType, key_id, **stored);
    std::optional<StoredBatchSummary> summary;
    std::string_view body;
    if (plain && plain->size() >= 8) {
      body = base::as_chars(base::ByteView(*plain).subspan(8));
      if (base::is_valid_utf8(body)) summary = read_stored_batch(body);
    }
    // Reached when loading, opening, the 8-byte prefix, the UTF-8 check or parsing failed.
    if (!summary) {
      ++unreadable;
      mark_stale(std::move(key_id));
      continue;
    }
    loaded.push_back(QueuedBatch{seq, std::string(body), summary->batch_id, read_le_i64(*plain), summary->event_count});
    loaded_bytes += body.size();
    ++loaded_count;
    // The bounds are applied as the batches come in, so a long stored order
    // never holds more than the queue's bounds in memory; their records go below.
    while (loaded.size() > queue.max_batches || loaded_bytes > queue.max_bytes) {
      loaded_bytes -= loaded.front().body.size();
      queue.dropped_events += loaded.front().event_count;
      evicted.push_back(*loaded.front().seq);
      loaded.pop_front();
    }
  }

  // Finds records the index does not list, such as one stored before its index was written. Keys
  // are compared as numbers, and one that is not a number is stale too. If listing fails, this
  // sweep is skipped.
  if (auto listed = provider.list_keys(kBatchKeyType)) {
    std::unordered_set<std::uint64_t> in_order(index.order.begin(), index.order.end());
    for (auto& key_id : *listed) {
      auto seq = parse_batch_key_id(key_id);
      if (seq && in_order.contains(*seq)) continue;
      mark_stale(std::move(key_id));
    }
  }

  queue.next_seq = index.next_seq;
  // Guards against an index whose next_seq lags behind its order: next_seq 5 with order 3, 7
  // becomes 8. The maximum value is excluded because adding one would wrap to 0.
  if (!index.order.empty()) {
    auto highest = *std::max_element(index.order.begin(), index.order.end());
    if (highest != UINT64_MAX && highest + 1 > queue.next_seq) queue.next_seq = highest + 1;
  }
  queue.batches = std::move(loaded);
  queue.buffered_bytes = loaded_bytes;

  if (unreadable > 0) KLOG_WARN(kPipeLogTarget, kUnreadableDiscarded, {"records", fmt::to_string(unreadable)});
  if (other_app > 0) KLOG_WARN(kPipeLogTarget, kOtherAppDiscarded, {"records", fmt::to_string(other_app)});
  // Set before the deletes, because a claim lost during them must be able to clear it again.
  queue.index_dirty = unreadable > 0 || other_app > 0 || loaded_count != index.order.size();

  // Deletes wait until the queue holds the loaded batches, so that a lost claim detaches them
  // properly and clears their numbers. A failed delete does not stop the loop; a lost claim does.
  bool owner = true;
  for (auto& key_id : stale) {
    auto outcome = write_as_queue_owner(queue, DeleteQueueRecord{kBatchKeyType, std::move(key_id)});
    if (outcome.kind == OwnerWriteOutcome::Kind::NotOwner) {
      owner = false;
      break;
    }
  }
  // The records of the batches the bounds evicted, as their removal would delete them.
  for (auto seq : evicted) {
    if (!owner) break;
    owner = delete_batch_record(queue, seq) != OwnerWriteOutcome::Kind::NotOwner;
  }
  apply_queue_bounds(queue);
}

void release_batch_queue(BatchQueue& queue) {
  // Must come before the token is reset, since the index write needs it. If this write finds the
  // claim lost, the queue is already detached and both steps below are skipped.
  persist_batch_index(queue);
  if (queue.owner_token) {
    OwnerToken token = *queue.owner_token;
    queue.owner_token.reset();
    auto owners = base::lock_or_recover(live_queue_owners());
    remove_live_owner(*owners, token);
  }
  if (queue.store_attached()) detach_queue_store(queue);
}

}  // namespace kestrane::telemetry
