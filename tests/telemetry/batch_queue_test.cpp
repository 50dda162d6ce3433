/*
 * Drives the batch queue by its free functions against an in-memory store, checking the memory
 * side and the stored records together. A push numbers a batch and seals its record when the queue
 * is attached, a pop or eviction deletes that record, and persist_batch_index writes the index
 * once it is dirty. The owner record written by attach() must go on naming the queue's token: if
 * it stops doing so, the queue falls back to memory. Tests that skip attach() exercise that
 * memory-only state.
 */
#include "telemetry/batch_queue.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "telemetry/batch_index.h"
#include "telemetry/queue_test_support.h"
#include "testing/system_random.h"

namespace kestrane::telemetry {
namespace {

using namespace test;  // NOLINT: the shared test names

// The static counter goes into the last id byte, so batches differ even when all arguments match.
// It runs on across tests and wraps after 255, so no test should expect a particular id.
QueuedBatch batch_of(std::uint32_t events, std::size_t body_size = 10, std::int64_t created = 1'700'000'000'000) {
  static std::uint8_t next = 1;
  base::Uuid::Bytes16 id{};
  id[15] = next++;
  return QueuedBatch{std::nullopt, std::string(body_size, 'b'), base::Uuid(id), created, events};
}

// A plain struct rather than a gtest fixture, so that a test can also build further independent
// copies, as the lost-claim cases do.
struct QueueFixture {
  // Attaches the queue as if it had claimed the store under `key`.
  void attach(const protocol::RecordKey& key = key_of(7)) {
    // The same token goes to three places: sealed in the store, in the queue, and in the list of
    // live owners. The record must be sealed under the key the queue is given, or the queue could
    // not open it and would take its claim as lost.
    OwnerToken token = base::Uuid::new_v4(*env);
    auto sealed = protocol::seal_record(key, kBatchOwnerKeyType, kBatchOwnerKeyId, token.bytes(), kestrane::testing::system_random());
    ASSERT_TRUE(sealed);
    // Written straight into the map, so the store's call counters stay at zero and a test can
    // count the queue's own writes from there.
    store->records[{std::string(kBatchOwnerKeyType), std::string(kBatchOwnerKeyId)}] = *sealed;
    queue.provider = store;
    queue.record_key = key;
    queue.owner_token = token;
    lock_or_recover(live_queue_owners())->push_back(token);
  }
  const base::Bytes* record(std::string_view type, std::string_view id) {
    auto it = store->records.find({std::string(type), std::string(id)});
    return it == store->records.end() ? nullptr : &it->second;
  }
  // Absent, unopenable and unreadable all come back as nullopt, so a match with an expected index
  // proves that it was stored, sealed under the queue's key and well formed.
  std::optional<BatchIndex> stored_index() {
    auto* sealed = record(kBatchIndexKeyType, kBatchIndexKeyId);
    if (!sealed) return std::nullopt;
    auto plain = protocol::open_sealed_record(queue.record_key, kBatchIndexKeyType, kBatchIndexKeyId, *sealed);
    if (!plain) return std::nullopt;
    auto index = read_batch_index(base::as_chars(*plain));
    if (!index) return std::nullopt;
    return *index;
  }

  // Declared before the queue, whose initialiser takes it; members are built in declaration order.
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  std::shared_ptr<MemoryProtocolStateStore> store = std::make_shared<MemoryProtocolStateStore>();
  BatchQueue queue{"app.one", env};
  base::log::CaptureSink logs;
};

class BatchQueueTest : public ::testing::Test, public QueueFixture {};

TEST_F(BatchQueueTest, DetachedPushKeepsBatchInMemoryOnly) {
  push_telemetry_batch(queue, batch_of(3));
  ASSERT_EQ(queue.batches.size(), 1u);
  EXPECT_FALSE(queue.batches.front().seq);
  // With no store there is nothing to index, so the push leaves the flag clear and the later
  // persist call writes no record.
  EXPECT_FALSE(queue.index_dirty);
  EXPECT_EQ(queue.buffered_bytes, 10u);
  EXPECT_TRUE(store->records.empty());
  persist_batch_index(queue);
  EXPECT_TRUE(store->records.empty());
}

TEST_F(BatchQueueTest, AttachedPushStoresSealedRecordsUnderGrowingNumbers) {
  attach();
  auto first = batch_of(2, 5, 1234);
  push_telemetry_batch(queue, first);
  push_telemetry_batch(queue, batch_of(1));
  EXPECT_EQ(queue.batches[0].seq, 0u);
  EXPECT_EQ(queue.batches[1].seq, 1u);
  EXPECT_EQ(queue.next_seq, 2u);
  EXPECT_TRUE(queue.index_dirty);

  const auto* sealed = record(kBatchKeyType, "000000000000");
  ASSERT_NE(sealed, nullptr);
  auto plain = protocol::open_sealed_record(queue.record_key, kBatchKeyType, "000000000000", *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, batch_record_value(first));
  // Five of the thirteen bytes are the body, which leaves eight in front of it. The first of them
  // is the low byte of the creation time: 1234 is 0x4D2, so 0xD2.
  EXPECT_EQ(plain->size(), 13u);
  EXPECT_EQ((*plain)[0], 1234 & 0xFF);
  // Bound to its address: it does not open under another key id.
  EXPECT_FALSE(protocol::open_sealed_record(queue.record_key, kBatchKeyType, "000000000001", *sealed));

  persist_batch_index(queue);
  EXPECT_FALSE(queue.index_dirty);
  EXPECT_EQ(stored_index(), (BatchIndex{2, {0, 1}, "app.one"}));

  auto popped = pop_oldest_batch(queue);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->event_count, 2u);
  EXPECT_EQ(record(kBatchKeyType, "000000000000"), nullptr);
  EXPECT_TRUE(queue.index_dirty);
  persist_batch_index(queue);
  // The next number stays 2 after the pop: removing a batch shortens the order but does not free
  // its number for reuse.
  EXPECT_EQ(stored_index(), (BatchIndex{2, {1}, "app.one"}));
}

TEST_F(BatchQueueTest, IndexWrittenOnlyWhenDirty) {
  attach();
  persist_batch_index(queue);
  // Zero holds because attach() bypasses the store's Store call; the clean flag alone must keep
  // the index from being written.
  EXPECT_EQ(store->calls(StoreOp::Store), 0);
  queue.index_dirty = true;
  persist_batch_index(queue);
  EXPECT_EQ(stored_index(), (BatchIndex{0, {}, "app.one"}));
}

// The number is used up before the outcome of the write is known. Batch 0 stays in memory and in
// the index although it has no record, so whoever reads an index must expect numbers without one.
TEST_F(BatchQueueTest, FailedBatchStoreStillTakesItsNumber) {
  attach();
  // The fault hits a single call: two pushes follow, and just one warning is logged.
  store->fail(StoreOp::Store, ProtocolStateError(Kind::StoreFailed, "disk full"));
  push_telemetry_batch(queue, batch_of(1));
  push_telemetry_batch(queue, batch_of(1));
  EXPECT_EQ(queue.batches[0].seq, 0u);
  EXPECT_EQ(queue.batches[1].seq, 1u);
  EXPECT_EQ(record(kBatchKeyType, "000000000000"), nullptr);
  auto warned = logs.with_message("telemetry batch could not be persisted; it stays in memory for this run");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("error"), "Failed to store protocol state: disk full");
  EXPECT_EQ(warned[0].target, "kestrane::telemetry::pipe");
  persist_batch_index(queue);
  EXPECT_EQ(stored_index(), (BatchIndex{2, {0, 1}, "app.one"}));
}

TEST_F(BatchQueueTest, StoreFailuresOfTheIndexAndOfDeletes) {
  attach();
  push_telemetry_batch(queue, batch_of(1));
  store->fail(StoreOp::Store, ProtocolStateError(Kind::StoreFailed, "busy"));
  persist_batch_index(queue);
  // The flag survives a failed write, which is what makes the second persist call try again and
  // succeed.
  EXPECT_TRUE(queue.index_dirty);
  EXPECT_EQ(logs.with_message("telemetry batch index could not be persisted").size(), 1u);
  persist_batch_index(queue);
  EXPECT_FALSE(queue.index_dirty);

  store->fail(StoreOp::Remove, ProtocolStateError(Kind::DeleteFailed, "locked"));
  auto popped = pop_oldest_batch(queue);
  ASSERT_TRUE(popped);
  // A failed delete does not hold the batch back: it is handed out and leaves memory, and the
  // dirty index will no longer list it.
  EXPECT_TRUE(queue.batches.empty());
  EXPECT_TRUE(queue.index_dirty);
  auto debug = logs.with_message("telemetry batch record could not be deleted");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, base::log::Level::Debug);
  EXPECT_EQ(*debug[0].field("error"), "Failed to delete protocol state: locked");
}

// A load error says nothing about who owns the store, so the write is refused but the claim is
// kept. The zero Remove count shows that the owner check comes before the delete.
TEST_F(BatchQueueTest, OwnerRecordReadFailureLeavesTheQueueAttached) {
  attach();
  store->fail(StoreOp::Load, ProtocolStateError(Kind::LoadFailed, "io"));
  auto outcome = write_as_queue_owner(queue, DeleteQueueRecord{kBatchKeyType, "x"});
  EXPECT_EQ(outcome, OwnerWriteOutcome::failed("the queue's owner record could not be read"));
  EXPECT_TRUE(queue.store_attached());
  EXPECT_TRUE(queue.owner_token);
  EXPECT_EQ(store->calls(StoreOp::Remove), 0);
}

// Each way the owner record can stop naming this queue detaches it.
TEST_F(BatchQueueTest, LostClaimDetachesAndKeepsBatches) {
  struct Case {
    const char* name;
    std::function<void(QueueFixture&)> spoil;
  } cases[] = {
      {"absent", [](QueueFixture& t) { t.store->records.erase({std::string(kBatchOwnerKeyType), "owner"}); }},
      {"not found",
       [](QueueFixture& t) { t.store->fail(StoreOp::Load, ProtocolStateError(Kind::NotFound, "gone")); }},
      {"corrupted",
       [](QueueFixture& t) { t.store->fail(StoreOp::Load, ProtocolStateError(Kind::Corrupted, "bad")); }},
      {"other key",
       [](QueueFixture& t) {
         // attach() sealed under key_of(7), so a record sealed under key_of(9) does not open,
         // though it holds the right token.
         auto sealed = protocol::seal_record(key_of(9), kBatchOwnerKeyType, kBatchOwnerKeyId, t.queue.owner_token->bytes(), kestrane::testing::system_random());
         t.store->records[{std::string(kBatchOwnerKeyType), "owner"}] = *sealed;
       }},
      {"other token",
       [](QueueFixture& t) {
         // All zero bytes cannot equal the queue's token, since a version 4 UUID has its version
         // bits set.
         base::Uuid::Bytes16 other{};
         auto sealed = protocol::seal_record(t.queue.record_key, kBatchOwnerKeyType, kBatchOwnerKeyId, other, kestrane::testing::system_random());
         t.store->records[{std::string(kBatchOwnerKeyType), "owner"}] = *sealed;
       }},
      {"wrong length",
       [](QueueFixture& t) {
         // The sixteen right bytes plus one more: a comparison of the first sixteen alone would
         // wrongly accept this.
         base::Bytes longer(t.queue.owner_token->bytes().begin(), t.queue.owner_token->bytes().end());
         longer.push_back(0);
         auto sealed = protocol::seal_record(t.queue.record_key, kBatchOwnerKeyType, kBatchOwnerKeyId, longer, kestrane::testing::system_random());
         t.store->records[{std::string(kBatchOwnerKeyType), "owner"}] = *sealed;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, as a detached queue and its log counts would carry over into
    // the next.
    QueueFixture t;
    t.attach();
    push_telemetry_batch(t.queue, batch_of(1));
    // Copied now because detaching clears the queue's own token, which is still needed to look it
    // up among the live owners.
    OwnerToken token = *t.queue.owner_token;
    c.spoil(t);
    // Taken after the spoiling and before the push, so equality below means the second batch was
    // not written at all.
    auto stored_before = t.store->calls(StoreOp::Store);
    push_telemetry_batch(t.queue, batch_of(2));
    EXPECT_EQ(t.store->calls(StoreOp::Store), stored_before);
    EXPECT_FALSE(t.queue.store_attached());
    EXPECT_FALSE(t.queue.owner_token);
    EXPECT_EQ(t.queue.record_key, protocol::RecordKey{});
    EXPECT_EQ(t.queue.next_seq, 0u);
    EXPECT_FALSE(t.queue.index_dirty);
    ASSERT_EQ(t.queue.batches.size(), 2u);
    // The first batch had a number from before the loss; detaching takes it away, since it refers
    // to a record this queue may no longer touch.
    EXPECT_FALSE(t.queue.batches[0].seq);
    EXPECT_FALSE(t.queue.batches[1].seq);
    EXPECT_FALSE(holds_live_owner(*lock_or_recover(live_queue_owners()), token));
    EXPECT_EQ(t.logs.with_message(kClaimLost).size(), 1u);
    // Later batches stay in memory without a word.
    push_telemetry_batch(t.queue, batch_of(1));
    EXPECT_EQ(t.logs.with_message(kClaimLost).size(), 1u);
    EXPECT_FALSE(t.queue.batches.back().seq);
  }
}

TEST_F(BatchQueueTest, SixtyFifthBatchEvictsTheOldest) {
  attach();
  for (int i = 0; i < 64; ++i) push_telemetry_batch(queue, batch_of(5));
  EXPECT_EQ(queue.batches.size(), 64u);
  EXPECT_EQ(queue.dropped_events, 0u);
  push_telemetry_batch(queue, batch_of(1));
  EXPECT_EQ(queue.batches.size(), 64u);
  // Dropped events are counted by event, not by batch: the evicted batch 0 held five. The 64
  // batches left have 10 bytes each, hence the 640 below.
  EXPECT_EQ(queue.dropped_events, 5u);
  EXPECT_EQ(queue.batches.front().seq, 1u);
  EXPECT_EQ(record(kBatchKeyType, "000000000000"), nullptr);
  EXPECT_NE(record(kBatchKeyType, "000000000064"), nullptr);
  EXPECT_EQ(queue.buffered_bytes, 640u);
}

TEST_F(BatchQueueTest, ByteBoundEvicts) {
  push_telemetry_batch(queue, batch_of(1, 2'000'000));
  push_telemetry_batch(queue, batch_of(2, 2'000'000));
  EXPECT_EQ(queue.batches.size(), 2u);
  // The total would be 4,194,305 bytes, which is over the bound, so the oldest 2,000,000 go with
  // their one event and 2,194,305 remain.
  push_telemetry_batch(queue, batch_of(4, 194'305));
  EXPECT_EQ(queue.batches.size(), 2u);
  EXPECT_EQ(queue.dropped_events, 1u);
  EXPECT_EQ(queue.buffered_bytes, 2'194'305u);
  // A body alone over the bound empties the queue, itself included.
  push_telemetry_batch(queue, batch_of(8, kMaxQueuedBytes + 1));
  EXPECT_TRUE(queue.batches.empty());
  EXPECT_EQ(queue.buffered_bytes, 0u);
  // The sum of all four pushes: 1 + 2 + 4 + 8.
  EXPECT_EQ(queue.dropped_events, 15u);
}

TEST_F(BatchQueueTest, PopOnEmptyQueueGivesNothing) { EXPECT_FALSE(pop_oldest_batch(queue)); }

}  // namespace
}  // namespace kestrane::telemetry
