/*
 * Checks how an in-memory telemetry batch queue claims a persistent store, loads what an earlier
 * queue left there and lets go again. A claim reads the owner record, compares its token with the
 * process's registry of live owners, and then either takes the store or hands the claim back for a
 * later try. After a successful claim the index decides which batch records are loaded, waiting
 * batches are numbered after them, and unlisted records are swept. The tests seed or inspect
 * sealed records directly and run the claim in between. Queues in one test share a store, so the
 * order of claim, push and release decides what the next queue finds.
 */
#include "telemetry/batch_claim.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "telemetry/batch_index.h"
#include "telemetry/queue_test_support.h"
#include "testing/system_random.h"

namespace kestrane::telemetry {
namespace {

using namespace test;  // NOLINT: the shared test names
constexpr const char* kUnreadable = "queued telemetry batches could not be opened on load and were discarded";
constexpr const char* kOtherApp = "queued telemetry batches were cut under a different app id and were discarded";

// Holds one fake clock, one store and one log capture per test. The helpers that seed and read
// records go straight to the store's map, so they need no claim and do not pass through the store
// and load calls.
class BatchClaimTest : public ::testing::Test {
 protected:
  // A batch with a complete body, as the batch writer cuts it.
  QueuedBatch batch(std::uint32_t events = 1, std::size_t padding = 0) {
    auto id = base::Uuid::new_v4(*env);
    std::string list = "[";
    // With two events the list becomes
    // [{"type":"e","ts_ms":0,"data":{}},{"type":"e","ts_ms":1,"data":{}}].
    for (std::uint32_t i = 0; i < events; ++i) list += fmt::format("{}{{\"type\":\"e\",\"ts_ms\":{},\"data\":{{}}}}", i ? "," : "", i);
    list += "]";
    // Padding goes into app_version as zeros after the 1, which makes the body as large as a test
    // wants while it remains a readable batch.
    auto body = fmt::format(
        R"({{"batch_id":"{}","session_id":"{}","wire_version":1,"app_version":"1{}","os":"linux","os_major":6,"sdk_version":"0.28.0","events":{}}})",
        id.to_string(), id.to_string(), std::string(padding, '0'), list);
    // A new batch has no sequence number; it gets one when it is stored through an attached queue.
    return QueuedBatch{std::nullopt, body, id, env->wall_clock_ms(), events};
  }
  BatchQueueClaim claim(const protocol::RecordKey& key = key_of(1)) { return {store, key}; }

  // Returns the opened record, or nothing if it is absent or does not open under this key. Type
  // and id take part in opening, so they must be the ones the record was sealed with.
  std::optional<base::Bytes> plain(std::string_view type, std::string_view id, const protocol::RecordKey& key) {
    auto it = store->records.find({std::string(type), std::string(id)});
    if (it == store->records.end()) return std::nullopt;
    return protocol::open_sealed_record(key, type, id, it->second);
  }
  // Empty when the index is missing, sealed under another key or not parseable, so comparing it
  // with an expected index also proves that the record opens.
  std::optional<BatchIndex> index(const protocol::RecordKey& key = key_of(1)) {
    auto text = plain(kBatchIndexKeyType, kBatchIndexKeyId, key);
    if (!text) return std::nullopt;
    auto read = read_batch_index(base::as_chars(*text));
    return read ? std::optional(*read) : std::nullopt;
  }
  // Plants a record as if an earlier queue had written it. Passing another key produces a record
  // that the claim under test cannot open.
  void store_sealed(std::string_view type, std::string_view id, base::ByteView value,
                    const protocol::RecordKey& key = key_of(1)) {
    store->records[{std::string(type), std::string(id)}] = *protocol::seal_record(key, type, id, value, kestrane::testing::system_random());
  }
  void store_index(const BatchIndex& i) { store_sealed(kBatchIndexKeyType, kBatchIndexKeyId, base::as_bytes(write_batch_index(i))); }
  void store_batch(std::uint64_t seq, const QueuedBatch& b) {
    store_sealed(kBatchKeyType, batch_key_id(seq), batch_record_value(b));
  }
  std::vector<std::string> batch_keys() { return *store->list_keys(kBatchKeyType); }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  std::shared_ptr<MemoryProtocolStateStore> store = std::make_shared<MemoryProtocolStateStore>();
  base::log::CaptureSink logs;
};

TEST_F(BatchClaimTest, ClaimWithoutProviderReleases) {
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  push_telemetry_batch(queue, batch());
  // A claim with a null provider detaches the queue. The batch stays in memory but loses its
  // number, and numbering starts again from 0.
  auto result = claim_batch_queue(queue, BatchQueueClaim{nullptr, key_of(1)});
  EXPECT_EQ(result.outcome, ClaimOutcome::Claimed);
  EXPECT_FALSE(result.handed_back);
  EXPECT_FALSE(queue.store_attached());
  EXPECT_FALSE(queue.owner_token);
  EXPECT_EQ(queue.batches.size(), 1u);
  EXPECT_FALSE(queue.batches[0].seq);
  EXPECT_EQ(queue.next_seq, 0u);
}

TEST_F(BatchClaimTest, ClaimOnEmptyStoreStoresTheWaitingBatches) {
  BatchQueue queue("app", env);
  // Pushed before there is a store, so these batches wait without numbers until the claim assigns
  // 0, 1 and 2.
  for (int i = 0; i < 3; ++i) push_telemetry_batch(queue, batch());
  EXPECT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  ASSERT_TRUE(queue.owner_token);
  EXPECT_EQ(queue.owner_token->version(), 4u);
  auto owner = plain(kBatchOwnerKeyType, kBatchOwnerKeyId, key_of(1));
  ASSERT_TRUE(owner);
  // The stored owner record is the token's raw bytes, which is what a later claim compares with
  // the live owners.
  EXPECT_TRUE(std::equal(owner->begin(), owner->end(), queue.owner_token->bytes().begin()));
  EXPECT_EQ(queue.batches[0].seq, 0u);
  EXPECT_EQ(queue.batches[2].seq, 2u);
  EXPECT_EQ(index(), (BatchIndex{3, {0, 1, 2}, "app"}));
  // The claim has already written the index with its new entries, so no write is outstanding.
  EXPECT_FALSE(queue.index_dirty);
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000000", "000000000001", "000000000002"}));
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, SecondLiveQueueWaitsThenTakesOver) {
  BatchQueue first("app", env);
  BatchQueue second("app", env);
  push_telemetry_batch(first, batch(2));
  ASSERT_EQ(claim_batch_queue(first, claim()).outcome, ClaimOutcome::Claimed);

  push_telemetry_batch(second, batch(3));
  // The first queue is still alive, so the second gets its provider and key back and goes on
  // holding its batch in memory. The caller can pass the returned claim in again unchanged.
  auto result = claim_batch_queue(second, claim());
  EXPECT_EQ(result.outcome, ClaimOutcome::OwnedByLivePipe);
  ASSERT_TRUE(result.handed_back);
  EXPECT_EQ(result.handed_back->provider, store);
  EXPECT_EQ(result.handed_back->record_key, key_of(1));
  EXPECT_FALSE(second.store_attached());
  EXPECT_FALSE(second.batches[0].seq);

  release_batch_queue(first);
  EXPECT_FALSE(first.store_attached());
  // With the first owner released, the same claim succeeds. Stored batches come before waiting
  // ones, so the first queue's batch keeps 0 and the second's own batch takes 1.
  EXPECT_EQ(claim_batch_queue(second, std::move(*result.handed_back)).outcome, ClaimOutcome::Claimed);
  ASSERT_EQ(second.batches.size(), 2u);
  EXPECT_EQ(second.batches[0].event_count, 2u);  // the first queue's, loaded
  EXPECT_EQ(second.batches[0].seq, 0u);
  EXPECT_EQ(second.batches[1].event_count, 3u);  // its own, merged under a new number
  EXPECT_EQ(second.batches[1].seq, 1u);
  EXPECT_EQ(index(), (BatchIndex{2, {0, 1}, "app"}));
  release_batch_queue(second);
}

// The in-memory store behind a mutex, as a host's store would be.
class LockedStore : public protocol::ProtocolStateStorageProvider {
 public:
  protocol::StateResult<void> store(std::string_view t, std::string_view i, base::ByteView v) override {
    std::lock_guard l(mu_);
    return inner_.store(t, i, v);
  }
  protocol::StateResult<std::optional<base::Bytes>> load(std::string_view t, std::string_view i) override {
    std::lock_guard l(mu_);
    return inner_.load(t, i);
  }
  protocol::StateResult<void> remove(std::string_view t, std::string_view i) override {
    std::lock_guard l(mu_);
    return inner_.remove(t, i);
  }
  protocol::StateResult<std::vector<std::string>> list_keys(std::string_view t) override {
    std::lock_guard l(mu_);
    return inner_.list_keys(t);
  }

 private:
  // The lock covers one call at a time. It protects the map but does not join a claim's read and
  // write of the owner record into one step, so exclusion between two claims has to come from the
  // claim code.
  std::mutex mu_;
  MemoryProtocolStateStore inner_;
};

TEST_F(BatchClaimTest, OnlyOneOfTwoConcurrentClaimsWins) {
  // Repeated with a new store and new queues each time, because a single round may not interleave
  // the two claims.
  for (int round = 0; round < 20; ++round) {
    auto shared = std::make_shared<LockedStore>();
    BatchQueue a("app", env), b("app", env);
    ClaimOutcome got_a{}, got_b{};
    // Each thread writes only its own queue and result, and the results are read after both joins.
    std::thread ta([&] { got_a = claim_batch_queue(a, {shared, key_of(1)}).outcome; });
    std::thread tb([&] { got_b = claim_batch_queue(b, {shared, key_of(1)}).outcome; });
    ta.join();
    tb.join();
    // The comparisons add up as 0 or 1, so the two sums demand one winner and one queue told that
    // a live owner exists. Neither a double claim nor a double refusal passes.
    EXPECT_EQ((got_a == ClaimOutcome::Claimed) + (got_b == ClaimOutcome::Claimed), 1) << round;
    EXPECT_EQ((got_a == ClaimOutcome::OwnedByLivePipe) + (got_b == ClaimOutcome::OwnedByLivePipe), 1) << round;
    // Both are released without asking which one won; releasing a queue that holds no store is
    // allowed.
    release_batch_queue(a);
    release_batch_queue(b);
  }
}

TEST_F(BatchClaimTest, TokenOfNoLiveQueueIsTakenOverAndTheOtherHolderLosesItsClaim) {
  BatchQueue earlier("app", env);
  ASSERT_EQ(claim_batch_queue(earlier, claim()).outcome, ClaimOutcome::Claimed);
  // As if the earlier holder lived in another process.
  remove_live_owner(*lock_or_recover(live_queue_owners()), *earlier.owner_token);

  BatchQueue later("app", env);
  // The stored token matches no live queue in this process, so it is replaced by a new one instead
  // of blocking the claim.
  EXPECT_EQ(claim_batch_queue(later, claim()).outcome, ClaimOutcome::Claimed);
  EXPECT_NE(later.owner_token, earlier.owner_token);

  // The push finds out that the store now carries another token. The earlier queue logs the loss
  // once, detaches and writes no batch record, which is why the key list below stays empty.
  push_telemetry_batch(earlier, batch());
  EXPECT_EQ(logs.with_message(kClaimLost).size(), 1u);
  EXPECT_FALSE(earlier.store_attached());
  EXPECT_TRUE(batch_keys().empty());
  release_batch_queue(later);
}

TEST_F(BatchClaimTest, NewRecordKeyRewritesTheOwnerRecordAndKeepsEverything) {
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim(key_of(1))).outcome, ClaimOutcome::Claimed);
  push_telemetry_batch(queue, batch());
  push_telemetry_batch(queue, batch());
  // Copied to show that the key change keeps the same owner and does not claim anew.
  auto token = queue.owner_token;

  // Only the key differs, so the queue keeps its token, batches and numbers. Batch records 0 and 1
  // remain sealed under the first key.
  EXPECT_EQ(claim_batch_queue(queue, claim(key_of(2))).outcome, ClaimOutcome::Claimed);
  EXPECT_EQ(queue.owner_token, token);
  EXPECT_EQ(queue.record_key, key_of(2));
  EXPECT_EQ(queue.next_seq, 2u);
  EXPECT_EQ(queue.batches[1].seq, 1u);
  EXPECT_TRUE(plain(kBatchOwnerKeyType, kBatchOwnerKeyId, key_of(2)));
  // The same claim again is adopted as it stands.
  EXPECT_EQ(claim_batch_queue(queue, claim(key_of(2))).outcome, ClaimOutcome::Claimed);
  EXPECT_EQ(queue.batches.size(), 2u);
  // This batch is stored as number 2 under the new key, so the store now holds records under both
  // keys.
  push_telemetry_batch(queue, batch());
  EXPECT_EQ(queue.batches[2].seq, 2u);
  // Puts the index under the new key, listing 0, 1 and 2. Without a readable index the next claim
  // would sweep the old records as orphans and not count them as unreadable.
  persist_batch_index(queue);
  release_batch_queue(queue);

  // Batch records sealed under the old key no longer open under the new one.
  BatchQueue next("app", env);
  EXPECT_EQ(claim_batch_queue(next, claim(key_of(2))).outcome, ClaimOutcome::Claimed);
  ASSERT_EQ(next.batches.size(), 1u);
  auto warned = logs.with_message(kUnreadable);
  ASSERT_EQ(warned.size(), 1u);
  // Records 0 and 1 fail to open and are reported in one warning with their count; record 2 is the
  // one that loads.
  EXPECT_EQ(*warned[0].field("records"), "2");
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000002"}));
  release_batch_queue(next);
}

TEST_F(BatchClaimTest, RekeyWriteFailureKeepsTheOldKey) {
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim(key_of(1))).outcome, ClaimOutcome::Claimed);
  // Makes the write of the owner record under the new key fail.
  store->fail(StoreOp::Store, ProtocolStateError(Kind::StoreFailed, "full"));
  auto result = claim_batch_queue(queue, claim(key_of(2)));
  EXPECT_EQ(result.outcome, ClaimOutcome::RetryLater);
  ASSERT_TRUE(result.handed_back);
  // The claim handed back carries the new key for another try, while the queue itself keeps
  // working with the old one.
  EXPECT_EQ(result.handed_back->record_key, key_of(2));
  EXPECT_EQ(queue.record_key, key_of(1));
  auto warned = logs.with_message(
      "telemetry batch queue could not take the new record key; it keeps the old one until it can");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("error"), "Failed to store protocol state: full");
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, OwnerRecordFailuresHandTheClaimBack) {
  BatchQueue queue("app", env);
  push_telemetry_batch(queue, batch());

  // A failed read leaves open whether somebody owns the store, so the claim is handed back, and
  // without a log line.
  store->fail(StoreOp::Load, ProtocolStateError(Kind::LoadFailed, "io"));
  auto unread = claim_batch_queue(queue, claim());
  EXPECT_EQ(unread.outcome, ClaimOutcome::RetryLater);
  EXPECT_TRUE(unread.handed_back);
  EXPECT_TRUE(logs.records().empty());

  // Here the owner record can be read but not written. This failure does warn, and the queue stays
  // detached with its batch still in memory.
  store->fail(StoreOp::Store, ProtocolStateError(Kind::StoreFailed, "full"));
  auto unwritten = claim_batch_queue(queue, claim());
  EXPECT_EQ(unwritten.outcome, ClaimOutcome::RetryLater);
  EXPECT_EQ(logs.with_message("telemetry batch queue could not be claimed; batches stay in memory until it can").size(),
            1u);
  EXPECT_FALSE(queue.store_attached());
  EXPECT_FALSE(queue.owner_token);
  EXPECT_EQ(queue.batches.size(), 1u);

  // A corrupted owner record counts as absent.
  store->fail(StoreOp::Load, ProtocolStateError(Kind::Corrupted, "bad"));
  EXPECT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  EXPECT_EQ(queue.batches[0].seq, 0u);
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, LoadSkipsMissingRecordsAndSweepsOrphans) {
  auto kept = batch(4);
  store_batch(3, kept);
  store_batch(9, batch());                                          // not listed: orphan
  store_sealed(kBatchKeyType, "junk", base::as_bytes("x"));         // not a number
  // Number 2 is listed but has no record, and an index without an app id is accepted by this
  // queue.
  store_index({6, {2, 3}, std::nullopt});                           // 2 was uploaded earlier; any app
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  ASSERT_EQ(queue.batches.size(), 1u);
  EXPECT_EQ(queue.batches[0], (QueuedBatch{3, kept.body, kept.batch_id, kept.created_at_ms, 4}));
  EXPECT_EQ(queue.buffered_bytes, kept.body.size());
  // The index's next number holds even though the highest loaded batch is 3, so numbers that were
  // handed out before are not used again.
  EXPECT_EQ(queue.next_seq, 6u);
  // A listed batch without a record counts as already gone, not as unreadable, so there is no
  // warning.
  EXPECT_TRUE(logs.with_message(kUnreadable).empty());
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000003"}));
  // The index is rewritten to what was really loaded: number 2 is dropped and the queue's own app
  // id is filled in.
  EXPECT_EQ(index(), (BatchIndex{6, {3}, "app"}));
}

TEST_F(BatchClaimTest, NextSeqRisesPastTheHighestListedNumber) {
  store_batch(12, batch());
  // The stored next number, 4, is lower than the listed 12. The claim takes the larger of 4 and 12
  // + 1, so a new batch cannot overwrite record 12.
  store_index({4, {12}, "app"});
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  EXPECT_EQ(queue.next_seq, 13u);
  EXPECT_FALSE(queue.index_dirty);
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, BatchesOfAnotherAppAreDiscarded) {
  store_batch(0, batch());
  store_batch(1, batch());
  // The index names another app, so both records are discarded, but its next number is still used.
  // The waiting batch becomes 5 and the next number 6.
  store_index({5, {0, 1}, "other.app"});
  BatchQueue queue("app", env);
  push_telemetry_batch(queue, batch());
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  auto warned = logs.with_message(kOtherApp);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("records"), "2");
  ASSERT_EQ(queue.batches.size(), 1u);
  EXPECT_EQ(queue.batches[0].seq, 5u);  // numbering goes on from the index
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000005"}));
  EXPECT_EQ(index(), (BatchIndex{6, {5}, "app"}));
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, UnreadableRecordsAreDiscarded) {
  auto good = batch();
  store_batch(0, good);
  // Records 1 to 4 each fail in a different way: too short a value, a body that is not UTF-8, JSON
  // that is not a batch, and a seal under another key.
  store_sealed(kBatchKeyType, batch_key_id(1), base::as_bytes("short"));
  auto not_utf8 = batch_record_value(good);
  not_utf8.push_back(0xFF);
  store_sealed(kBatchKeyType, batch_key_id(2), not_utf8);
  auto not_batch = batch_record_value(QueuedBatch{std::nullopt, R"({"events":[]})", {}, 0, 0});
  store_sealed(kBatchKeyType, batch_key_id(3), not_batch);
  store_sealed(kBatchKeyType, batch_key_id(4), batch_record_value(batch()), key_of(9));
  // Number 5 is listed without a record. It is not among the 4 counted as unreadable, but it does
  // raise the next number from 5 to 6.
  store_index({5, {0, 1, 2, 3, 4, 5}, "app"});
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  ASSERT_EQ(queue.batches.size(), 1u);
  EXPECT_EQ(queue.batches[0].batch_id, good.batch_id);
  auto warned = logs.with_message(kUnreadable);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("records"), "4");
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000000"}));
  EXPECT_EQ(index(), (BatchIndex{6, {0}, "app"}));
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, NoIndexMakesEveryStoredBatchAnOrphan) {
  store_batch(0, batch());
  // The record opens but its text is not an index. The claim treats this like a missing index, so
  // stored batch 0 is unlisted and swept, and numbering starts at 0.
  store_sealed(kBatchIndexKeyType, kBatchIndexKeyId, base::as_bytes("not an index"));
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  EXPECT_TRUE(queue.batches.empty());
  EXPECT_TRUE(batch_keys().empty());
  EXPECT_EQ(queue.next_seq, 0u);
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, FailedListingSkipsTheSweep) {
  store_batch(7, batch());
  // The sweep needs the key list to find orphans. Without it the claim still succeeds and unlisted
  // record 7 stays where it is.
  store->fail(StoreOp::ListKeys, ProtocolStateError(Kind::LoadFailed, "io"));
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  // The injected failure was used up by the claim, so listing works again here.
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000007"}));
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, BatchBothWaitingAndStoredIsQueuedOnce) {
  auto shared = batch();
  store_batch(0, shared);
  store_index({1, {0}, "app"});
  BatchQueue queue("app", env);
  // The same batch is both in memory and in the store, as after a release that kept it in both
  // places. The claim keeps the stored one under 0 and gives the other waiting batch 1.
  push_telemetry_batch(queue, shared);
  push_telemetry_batch(queue, batch());
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  ASSERT_EQ(queue.batches.size(), 2u);
  EXPECT_EQ(queue.batches[0].batch_id, shared.batch_id);
  EXPECT_EQ(queue.batches[1].seq, 1u);
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, LoadAppliesTheBounds) {
  BatchIndex stored{0, {}, "app"};
  // Stores two batches more than the 64 that a queue keeps. The oldest, 0 and 1, are dropped on
  // load, and with two events each they add 4 to dropped_events.
  for (std::uint64_t seq = 0; seq < 66; ++seq) {
    store_batch(seq, batch(2));
    stored.order.push_back(seq);
  }
  stored.next_seq = 66;
  store_index(stored);
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  EXPECT_EQ(queue.batches.size(), 64u);
  EXPECT_EQ(queue.batches.front().seq, 2u);
  EXPECT_EQ(queue.dropped_events, 4u);
  // Dropped batches also leave the store and the index; otherwise the next claim would load them
  // again.
  EXPECT_EQ(batch_keys().size(), 64u);
  EXPECT_EQ(index()->order.front(), 2u);
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, LoadKeepsWithinTheByteBound) {
  BatchIndex stored{3, {0, 1, 2}, "app"};
  // Each body is a little over 1,500,000 bytes. Two of them fit within the byte bound and three do
  // not, so the oldest goes, with its single event counted as dropped.
  for (std::uint64_t seq = 0; seq < 3; ++seq) store_batch(seq, batch(1, 1'500'000));
  store_index(stored);
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  ASSERT_EQ(queue.batches.size(), 2u);
  EXPECT_EQ(queue.batches.front().seq, 1u);
  EXPECT_EQ(queue.buffered_bytes, queue.batches[0].body.size() + queue.batches[1].body.size());
  EXPECT_EQ(queue.dropped_events, 1u);
  EXPECT_EQ(batch_keys(), (std::vector<std::string>{"000000000001", "000000000002"}));
  // Dropping number 0 does not lower the next number, which stays 3.
  EXPECT_EQ(index(), (BatchIndex{3, {1, 2}, "app"}));
  release_batch_queue(queue);
}

TEST_F(BatchClaimTest, ReleaseKeepsBatchesInMemoryAndTheOwnerRecordInTheStore) {
  BatchQueue queue("app", env);
  ASSERT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
  push_telemetry_batch(queue, batch());
  // Copied first, because release clears the queue's token and the registry check below still
  // needs it.
  auto token = *queue.owner_token;
  release_batch_queue(queue);
  // Release leaves an index in the store that lists the batch, so a later claim can load it.
  EXPECT_EQ(index(), (BatchIndex{1, {0}, "app"}));
  EXPECT_FALSE(queue.owner_token);
  EXPECT_FALSE(holds_live_owner(*lock_or_recover(live_queue_owners()), token));
  EXPECT_EQ(queue.record_key, protocol::RecordKey{});
  // The batch stays in memory without its number, since numbers belong to the store the queue has
  // just left.
  EXPECT_FALSE(queue.batches[0].seq);
  // The owner record stays behind. Its token is no longer among the live owners, so the next claim
  // can take over.
  EXPECT_TRUE(plain(kBatchOwnerKeyType, kBatchOwnerKeyId, key_of(1)));
}

TEST_F(BatchClaimTest, DestroyedQueueIsNoLongerALiveOwner) {
  // Declared outside the block so that the token outlives the queue it came from.
  std::optional<OwnerToken> token;
  {
    BatchQueue gone("app", env);
    ASSERT_EQ(claim_batch_queue(gone, claim()).outcome, ClaimOutcome::Claimed);
    token = gone.owner_token;
  }
  EXPECT_FALSE(holds_live_owner(*lock_or_recover(live_queue_owners()), *token));
  BatchQueue queue("app", env);
  // Destroying a queue without releasing it takes its token off the live owners too, so the store
  // is not blocked for the rest of the process.
  EXPECT_EQ(claim_batch_queue(queue, claim()).outcome, ClaimOutcome::Claimed);
}

}  // namespace
}  // namespace kestrane::telemetry
