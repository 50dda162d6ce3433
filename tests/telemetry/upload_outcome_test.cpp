/*
 * Tests the upload step of a flush pass on its own, without a pipe or a worker thread. run_pass
 * repeats one loop: ask whether another upload may go, drop a stale front batch, otherwise send
 * it, classify the answer and apply that to queue, state and tally. The transport answers from a
 * script, so each test picks the server's behaviour and then checks what was sent, kept or
 * dropped.
 */
#include <deque>

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "telemetry/batch_claim.h"
#include "telemetry/upload_rules.h"
#include "testing/memory_stores.h"

namespace kestrane::telemetry {
namespace {

constexpr std::int64_t kOutcomeNow = 1'700'000'000'000;

// Answers from a script, one per request, and remembers what was sent.
class ScriptedTransport : public HttpUploadTransport {
 public:
  UploadResult send(const UploadRequest& request) override {
    sent.push_back(request);
    if (script.empty()) return UploadResponse{204, std::nullopt, ""};
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::deque<UploadResult> script;
  std::vector<UploadRequest> sent;
};

class UploadLoopTest : public ::testing::Test {
 protected:
  void queue_batches(int count, std::uint32_t events = 5, std::int64_t created = kOutcomeNow) {
    for (int i = 0; i < count; ++i)
      push_telemetry_batch(queue, QueuedBatch{std::nullopt, "{}", base::Uuid::new_v4(*env), created, events});
  }
  // The upload step of a pass, as the flush pass runs it.
  void run_pass(bool deadline_passed = false) {
    while (upload_may_continue(queue, state, tally, kOutcomeNow, deadline_passed)) {
      // Tested before a request is built, so a batch that is too old costs neither a request nor
      // one of the pass's eight uploads.
      if (drop_front_if_stale(queue, tally, kOutcomeNow)) continue;
      auto request = build_upload_request("https://ingest.test/v1/events", state, queue.batches.front());
      auto answer = classify_upload_result(transport.send(request), kOutcomeNow);
      // False ends the pass. A batch rejected with a 404 must give true, since the batches behind
      // it still go out.
      if (!apply_upload_outcome(queue, state, tally, answer, kOutcomeNow, 0)) break;
    }
    persist_batch_index(queue);
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>(kOutcomeNow);
  BatchQueue queue{"app", env};
  UploadState state = make_upload_state("key", "app", "0.28.0", "linux", 6);
  UploadTally tally;
  ScriptedTransport transport;
};

TEST_F(UploadLoopTest, EightBatchesAPass) {
  queue_batches(9);
  run_pass();
  EXPECT_EQ(transport.sent.size(), 8u);
  EXPECT_EQ(queue.batches.size(), 1u);
  EXPECT_EQ(tally.sent, 40u);
  EXPECT_EQ(tally.accepted, 40u);
  EXPECT_EQ(tally.batches_sent, 8u);
}

TEST_F(UploadLoopTest, StaleBatchesAreDroppedUnsentAndDoNotCount) {
  queue_batches(1, 3, kOutcomeNow - kMaxBatchAgeMs - 1);
  queue_batches(1, 2, kOutcomeNow - kMaxBatchAgeMs);  // exactly the limit: still sent
  // Seven new batches and the one exactly at the age limit make the eight that are sent; the stale
  // batch adds its 3 events to dropped.
  queue_batches(7);
  run_pass();
  EXPECT_EQ(tally.dropped, 3u);
  EXPECT_EQ(transport.sent.size(), 8u);
  EXPECT_TRUE(queue.batches.empty());
}

TEST_F(UploadLoopTest, AcceptedCountsAndRejectionsMoveOn) {
  queue_batches(3);
  // Each batch has five events. The two 200 answers count 10 as sent, and 3 of these as accepted:
  // the first answer says so, and the deduplicated one adds none. The 404 drops the other five.
  transport.script = {UploadResponse{200, std::nullopt, R"({"accepted":3})"},
                      UploadResponse{404, std::nullopt, ""},
                      UploadResponse{200, std::nullopt, R"({"deduplicated":true})"}};
  run_pass();
  EXPECT_EQ(transport.sent.size(), 3u);
  EXPECT_EQ(tally.sent, 10u);
  EXPECT_EQ(tally.accepted, 3u);
  EXPECT_EQ(tally.dropped, 5u);
  EXPECT_EQ(tally.batches_sent, 2u);
  EXPECT_EQ(state.last_error, std::nullopt);  // cleared by the accepted batch after the 404
}

TEST_F(UploadLoopTest, RetryBacksOffAndKeepsTheBatch) {
  queue_batches(2);
  // The retry value is in seconds, so "120" puts the next attempt 120'000 ms after kOutcomeNow.
  transport.script = {UploadResponse{429, "120", ""}};
  run_pass();
  EXPECT_EQ(transport.sent.size(), 1u);
  EXPECT_EQ(queue.batches.size(), 2u);
  EXPECT_TRUE(state.backoff_active);
  EXPECT_EQ(state.retry_not_before_ms, kOutcomeNow + 120'000);
  EXPECT_EQ(state.retry_attempts, 1u);
  EXPECT_EQ(state.last_error, "ingest responded 429");
  // A pass before the retry time sends nothing.
  run_pass();
  EXPECT_EQ(transport.sent.size(), 1u);
  // The same batch keeps its idempotency key on the retry.
  state.retry_not_before_ms = kOutcomeNow;
  run_pass();
  // With the script used up the retry gets a 204, and sent[1] is the first batch going out again.
  EXPECT_EQ(transport.sent[1].headers[3], transport.sent[0].headers[3]);
  EXPECT_FALSE(state.backoff_active);
  EXPECT_EQ(state.retry_attempts, 0u);
}

TEST_F(UploadLoopTest, UnauthorisedHaltsForGood) {
  queue_batches(2);
  transport.script = {UploadResponse{401, std::nullopt, ""}};
  run_pass();
  EXPECT_TRUE(state.halted);
  EXPECT_EQ(queue.batches.size(), 2u);
  run_pass();
  EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(UploadLoopTest, SwitchedOffDropsTheStoredQueue) {
  auto store = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  protocol::RecordKey key{};
  key.fill(3);
  // Claimed before anything is queued, so the batches are kept in the store as well and the empty
  // key list below shows that the drop clears them there too. Four batches of two events give the
  // 8 dropped.
  ASSERT_EQ(claim_batch_queue(queue, {store, key}).outcome, ClaimOutcome::Claimed);
  queue_batches(4, 2);
  transport.script = {UploadResponse{403, std::nullopt, R"({"error":"telemetry_disabled"})"}};
  run_pass();
  EXPECT_TRUE(queue.batches.empty());
  EXPECT_EQ(tally.dropped, 8u);
  EXPECT_TRUE(tally.switched_off);
  EXPECT_TRUE(state.halted);
  EXPECT_TRUE(store->list_keys("telemetry_batch")->empty());
  release_batch_queue(queue);
}

TEST_F(UploadLoopTest, PassedDeadlineSendsNothingMore) {
  queue_batches(2);
  run_pass(true);
  // The deadline stops the loop before the first request, and both batches stay queued for a later
  // pass.
  EXPECT_TRUE(transport.sent.empty());
  EXPECT_EQ(queue.batches.size(), 2u);
}

}  // namespace
}  // namespace kestrane::telemetry
