/*
 * Checks how the session pairer turns a stream of inputs into minute rollups, session summaries
 * and buffered events. Samples fill the open bucket until one from a later minute closes it; send
 * outcomes, session timings and routing decisions are counted on the side and come out with the
 * next rollup or summary. Inputs go in through observe with the current time, and results are
 * taken from the buffer. Times are offsets from kT0, and draining between steps keeps earlier
 * events out of later checks.
 */
#include "telemetry/session_pairer.h"

#include <gtest/gtest.h>

namespace kestrane::telemetry {
namespace {

// Because it is a multiple of 60,000, an offset from kT0 is also the position within the bucket.
constexpr std::int64_t kT0 = 1'700'000'040'000;  // a whole minute

base::Uuid uuid(std::uint8_t n) {
  base::Uuid::Bytes16 b{};
  b[15] = n;
  return base::Uuid(b);
}

pairer::Sample sample(std::int64_t at, std::int64_t neighbours = 1, WireTransport t = WireTransport::Ble,
                      bool relay = false) {
  return pairer::Sample{at, neighbours, 0, 0, 0, t, relay};
}

PairerInput in(pairer::Sample s) { return PairerInput{s}; }
PairerInput event(WireEvent e, std::int64_t at) { return PairerInput{pairer::Event{std::move(e), at}}; }
PairerInput start(std::string peer, std::int64_t at) {
  return PairerInput{pairer::MlsSession{pairer::SessionStart{std::move(peer), at}}};
}
PairerInput ready(std::string peer, std::int64_t at) {
  return PairerInput{pairer::MlsSession{pairer::SessionReady{std::move(peer), at}}};
}
WireEvent failed(std::string reason) { return WireEvent{wire::MessageFailedRecord{std::move(reason), 0}}; }
WireEvent escalated(RoutingReason code) {
  return WireEvent{wire::RoutingDecisionRecord{RoutingPhase::Escalated, WireTransport::Ble, WireTransport::WifiDirect,
                                         std::nullopt, code, std::nullopt}};
}

// The pairer is created on first use with its session starting at kT0 under uuid(1), so settings
// are changed before that or followed by p.reset().
struct PairerFixture : ::testing::Test {
  PairerSettings settings;
  std::optional<SessionPairer> p;

  SessionPairer& pairer() {
    if (!p) p.emplace(settings, kT0, uuid(1), false);
    return *p;
  }
  // Empties the buffer, so each call returns only what came since the last one.
  std::vector<QueuedEvent> taken() {
    auto d = pairer().take_buffer();
    return {d.begin(), d.end()};
  }
  // Drains the buffer as well: events that are not rollups are lost to later checks.
  std::vector<MetricsRollup> rollups() {
    std::vector<MetricsRollup> out;
    for (const auto& e : taken())
      if (auto* r = e.event.get<MetricsRollup>()) out.push_back(*r);
    return out;
  }
};

TEST_F(PairerFixture, OneSampleAndNoSendsGiveNoRollupTwoSamplesOrASendGiveOne) {
  struct Case {
    const char* name;
    int samples;
    bool send;
    bool rollup;
  };
  for (const Case c : {Case{"one sample", 1, false, false}, Case{"two samples", 2, false, true},
                       Case{"one sample and a send", 1, true, true}}) {
    p.reset();
    if (c.send) pairer().observe(PairerInput{pairer::SendAttempted{}}, kT0);
    for (int i = 0; i < c.samples; ++i) pairer().observe(in(sample(kT0 + 1'000 * i)), kT0);
    // This sample belongs to the next minute and does not count in the bucket it closes, so the
    // first case really has one sample.
    pairer().observe(in(sample(kT0 + kBucketMs)), kT0);  // closes the bucket
    EXPECT_EQ(rollups().size(), c.rollup ? 1u : 0u) << c.name;
  }
}

TEST_F(PairerFixture, MinuteBoundariesAndTransportTimes) {
  pairer().observe(in(sample(kT0 + 10'000, 2, WireTransport::Ble, true)), kT0);
  pairer().observe(in(sample(kT0 + 40'000, 4, WireTransport::Nostr)), kT0);
  pairer().observe(in(sample(kT0 + 59'999, 3, WireTransport::Internet)), kT0);
  ASSERT_TRUE(pairer().bucket());
  EXPECT_EQ(pairer().bucket()->samples, 3u);  // 59,999 ms in: still the same minute
  EXPECT_TRUE(taken().empty());

  pairer().observe(in(sample(kT0 + 60'000, 9)), kT0);
  const auto r = rollups();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bucket_start_ms, kT0);
  EXPECT_EQ(r[0].bucket_duration_s, 60);
  // Each sample's transport holds until the next sample or the end of the minute: Ble from 10,000
  // to 40,000, Nostr to 59,999, then Internet for 1 ms. Nostr has no slot and goes to none. The 10
  // seconds before the first sample belong to no transport, so the sum is 50,000.
  EXPECT_EQ(r[0].transport_ms, (std::array<std::int64_t, 4>{30'000, 0, 1, 19'999}));  // ble, wifi, internet, none
  EXPECT_EQ(r[0].local_relay_s, 30);
  // Taken from the neighbour counts 2, 4 and 3; the 9 of the closing sample belongs to the next
  // bucket.
  EXPECT_EQ(r[0].neighbour_max, 4);
  EXPECT_EQ(r[0].neighbour_p50, 3);
  EXPECT_DOUBLE_EQ(r[0].neighbour_avg, 3.0);
  EXPECT_EQ(r[0].transport_at_end, BucketTransport::Internet);
  ASSERT_TRUE(pairer().bucket());
  EXPECT_EQ(pairer().bucket()->bucket_start_ms, kT0 + kBucketMs);

  // A sample of an earlier minute than the open bucket is discarded.
  pairer().observe(in(sample(kT0 + 30'000)), kT0);
  EXPECT_EQ(pairer().bucket()->samples, 1u);
  EXPECT_TRUE(taken().empty());
}

TEST_F(PairerFixture, NegativeTimesRoundDownToTheirMinute) {
  pairer().observe(in(sample(-1)), kT0);
  // Plain integer division rounds toward zero and would put -1 into the minute at 0.
  EXPECT_EQ(pairer().bucket()->bucket_start_ms, -60'000);
}

TEST(Median, EvenCountsRoundHalfAwayFromZero) {
  // An empty list gives 0. The mean of the two middle values is rounded, so 1.5 becomes 2 and -1.5
  // becomes -2. The input need not be sorted.
  EXPECT_EQ(median_of({}), 0);
  EXPECT_EQ(median_of({1, 2}), 2);
  EXPECT_EQ(median_of({-1, -2}), -2);
  EXPECT_EQ(median_of({5, 1, 3}), 3);
  EXPECT_EQ(median_of({4, 1, 3, 10}), 4);  // 3.5
}

TEST_F(PairerFixture, SendOutcomesBeforeABucketJoinTheNextBucket) {
  pairer().observe(PairerInput{pairer::SendAttempted{}}, kT0);
  pairer().observe(event(WireEvent{wire::MessageDeliveredRecord{5, 1, WireTransport::Ble}}, kT0), kT0);
  pairer().observe(event(failed("x"), kT0), kT0);
  // Draining takes the two events but must leave the counts, which wait for a bucket to join.
  pairer().take_buffer();
  pairer().observe(in(sample(kT0)), kT0);
  pairer().observe(in(sample(kT0 + kBucketMs)), kT0);
  const auto r = rollups();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].sends_attempted, 1u);
  EXPECT_EQ(r[0].sends_succeeded, 1u);
  EXPECT_EQ(r[0].sends_failed, 1u);
}

TEST_F(PairerFixture, SessionTimings) {
  pairer().observe(start("a", kT0 + 1'000), kT0);
  pairer().observe(start("a", kT0 + 5'000), kT0);  // the first start stays
  pairer().observe(ready("b", kT0 + 9'000), kT0);  // no start: nothing
  pairer().observe(ready("a", kT0 + 1'600), kT0);
  pairer().observe(start("c", kT0 + 7'000), kT0);
  pairer().observe(ready("c", kT0 + 6'000), kT0);  // before its start: 0
  pairer().close_session(kT0 + 2'500);
  const auto events = taken();
  ASSERT_EQ(events.size(), 1u);
  const auto* s = events[0].event.get<SessionSummary>();
  ASSERT_TRUE(s);
  // Had the second start of "a" replaced the first, its latency would be 0 and not 600. Had "b"
  // been counted as 0, the median would be 0 and not 300.
  EXPECT_EQ(s->ready_latency_p50_ms, 300);  // latencies 600 and 0
  EXPECT_EQ(s->session_duration_s, 3);      // 2.5 s rounds up
  EXPECT_EQ(events[0].ts_ms, kT0 + 2'500);
}

TEST_F(PairerFixture, PendingStartsExpireAndAreBounded) {
  // One millisecond before kT0 the ages are 600,000 and 599,999, so both are kept. At kT0 "old" is
  // 600,001 old and expires, while "edge" is exactly 600,000 and stays.
  pairer().observe(start("old", kT0 - 600'001), kT0 - 1);
  pairer().observe(start("edge", kT0 - 600'000), kT0 - 1);
  EXPECT_EQ(pairer().pending_starts(), 2u);
  pairer().observe(ready("nobody", kT0), kT0);  // expiry runs before the lookup
  EXPECT_EQ(pairer().pending_starts(), 1u);
  for (int i = 0; i < 300; ++i) pairer().observe(start("p" + std::to_string(i), kT0 + i), kT0);
  EXPECT_EQ(pairer().pending_starts(), kMaxPendingStarts);
  // The earliest ones made room: p0 is gone, p299 is there.
  pairer().observe(ready("p0", kT0 + 1'000), kT0);
  pairer().observe(ready("p299", kT0 + 1'000), kT0);
  pairer().close_session(kT0);
  const auto events = taken();
  ASSERT_EQ(events.size(), 1u);
  // p299 started at 299 and is ready at 1,000, which gives 701. If p0 were still pending, its
  // latency of 1,000 would raise the median to 851.
  EXPECT_EQ(events[0].event.get<SessionSummary>()->ready_latency_p50_ms, 701);
}

TEST_F(PairerFixture, SummariesOnClose) {
  // The first close of a session always summarises, even with nothing counted.
  EXPECT_FALSE(pairer().close_session(kT0 + 1'000));
  auto events = taken();
  ASSERT_EQ(events.size(), 1u);
  // No latency was measured, so the median is absent and not 0.
  EXPECT_EQ(*events[0].event.get<SessionSummary>(), (SessionSummary{std::nullopt, 1, {}, 0, 0, 0}));
  // A second close with nothing new does not.
  pairer().close_session(kT0 + 2'000);
  EXPECT_TRUE(taken().empty());
  // Counted things bring one back.
  pairer().observe(event(escalated(RoutingReason::PoorSignal), kT0), kT0);
  pairer().observe(event(escalated(RoutingReason::CurrentUnavailable), kT0), kT0);
  pairer().observe(event(escalated(RoutingReason::EscalationApplied), kT0), kT0);  // counts nothing
  pairer().observe(event(WireEvent{wire::RoutingDecisionRecord{RoutingPhase::Switched, WireTransport::Ble,
                                                         WireTransport::Internet, 1.0f,
                                                         RoutingReason::PrimarySuccess, std::nullopt}},
                         kT0),
                   kT0);
  pairer().observe(PairerInput{pairer::MlsSession{pairer::EncryptionUsed{}}}, kT0);
  pairer().take_buffer();
  // The close at +2 s wrote no summary and so did not move the point from which durations are
  // measured.
  pairer().close_session(kT0 + 5'000);
  events = taken();
  ASSERT_EQ(events.size(), 1u);
  const SessionSummary& s = *events[0].event.get<SessionSummary>();
  // The slots follow the reason: PoorSignal has the first and CurrentUnavailable the last.
  // EscalationApplied is also missing from the total of 2.
  EXPECT_EQ(s.escalations, (std::array<std::uint32_t, 6>{1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(s.routing_escalations, 2u);
  EXPECT_EQ(s.routing_switches, 1u);
  EXPECT_EQ(s.mls_encryptions, 1u);
  EXPECT_EQ(s.session_duration_s, 4);  // since the last summary, at +1 s
}

TEST_F(PairerFixture, ClosingRollsUpTheOpenBucketUpToItsLastSample) {
  pairer().observe(in(sample(kT0 + 1'000)), kT0);
  pairer().observe(in(sample(kT0 + 3'500)), kT0);
  pairer().close_session(kT0 + 10'000);
  const auto events = taken();
  // The rollup comes before the summary and is stamped with the start of its bucket, not with the
  // time of the close.
  ASSERT_EQ(events.size(), 2u);
  const auto* r = events[0].event.get<MetricsRollup>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bucket_duration_s, 4);  // from the minute's start to the last sample, 3.5 s rounded
  // Ble runs from the first sample at 1,000 to the last at 3,500. Time after the last sample is
  // not credited, although the close is at 10,000.
  EXPECT_EQ(r->transport_ms[0], 2'500);
  EXPECT_EQ(events[0].ts_ms, kT0);
  EXPECT_TRUE(events[1].event.get<SessionSummary>());
  EXPECT_FALSE(pairer().bucket());
}

TEST_F(PairerFixture, ClosingDiscardsABucketOfOneSample) {
  pairer().observe(in(sample(kT0 + 1'000)), kT0);
  pairer().close_session(kT0 + 2'000);
  const auto events = taken();
  // The rule of two samples or a send holds on closing too, so just the summary is left.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].event.get<SessionSummary>());
}

TEST_F(PairerFixture, NewSessions) {
  // Nothing counted: no summary at the switch; the next close gives an empty one under the new id.
  pairer().close_session(kT0);
  taken();
  pairer().begin_session(kT0 + 1'000, uuid(2));
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(pairer().session_id(), uuid(2));
  pairer().close_session(kT0 + 3'000);
  auto events = taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, uuid(2));
  // Counted from the start of the new session at +1 s to the close at +3 s.
  EXPECT_EQ(events[0].event.get<SessionSummary>()->session_duration_s, 2);

  // Something counted: summarised under the old id first.
  pairer().observe(PairerInput{pairer::MlsSession{pairer::EncryptionUsed{}}}, kT0);
  // The old session must be summarised before the id changes, or its counts would appear under
  // uuid(3).
  pairer().begin_session(kT0 + 4'000, uuid(3));
  events = taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, uuid(2));
  EXPECT_EQ(events[0].event.get<SessionSummary>()->mls_encryptions, 1u);
  pairer().observe(event(WireEvent{wire::MessageRelayedRecord{1, 2}}, kT0 + 5'000), kT0);
  EXPECT_EQ(taken()[0].session_id, uuid(3));
}

TEST_F(PairerFixture, AFullBufferDropsTheOldest) {
  settings.max_buffered_records = 1;
  for (std::uint8_t i = 1; i <= 3; ++i) pairer().observe(event(WireEvent{wire::MessageRelayedRecord{i, 0}}, i), kT0);
  // With room for one event, the second pushes out the first and the third the second.
  EXPECT_EQ(pairer().dropped(), 2u);
  const auto events = taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.get<wire::MessageRelayedRecord>()->hop_count, 3);
}

TEST_F(PairerFixture, TheSizeEstimateAsksForAFlush) {
  settings.max_batch_bytes = 3 * (40 + kEventOverheadBytes);  // three relayed events
  const PairerInput relayed = event(WireEvent{wire::MessageRelayedRecord{1, 2}}, kT0);
  EXPECT_FALSE(pairer().observe(relayed, kT0));
  EXPECT_FALSE(pairer().observe(relayed, kT0));
  // The third event meets the limit exactly. Asking for the flush restarts the estimate, although
  // the buffer has not been taken.
  EXPECT_TRUE(pairer().observe(relayed, kT0));
  EXPECT_FALSE(pairer().observe(relayed, kT0));  // the estimate starts again
  // A routing decision with two scores counts 160 × 2 + 100.
  settings.max_batch_bytes = 420 + kEventOverheadBytes;
  // A new pairer starts without the estimate left by the relayed events.
  p.reset();
  wire::RoutingDecisionRecord d;
  d.scores = std::vector<wire::Score>(2);
  EXPECT_TRUE(pairer().observe(event(WireEvent{d}, kT0), kT0));
}

TEST_F(PairerFixture, FailureReasonsAreLimited) {
  // 500 at once, then one per 10 s.
  int passed = 0;
  // A true result means the event is to be held back, so the passes are the false ones.
  for (int i = 0; i < 501; ++i) passed += pairer().limit_failure_reason(failed("r"), kT0) ? 0 : 1;
  EXPECT_EQ(passed, 500);
  EXPECT_EQ(pairer().dropped(), 1u);
  EXPECT_TRUE(pairer().limit_failure_reason(failed("r"), kT0 + 9'999));
  // The budget is used up at kT0 and one pass returns after 10,000 ms, not earlier; it is spent
  // here, so the call 1 ms later is refused.
  EXPECT_FALSE(pairer().limit_failure_reason(failed("r"), kT0 + 10'000));
  EXPECT_TRUE(pairer().limit_failure_reason(failed("r"), kT0 + 10'001));
  // The suppressed ones count as failed sends.
  pairer().observe(in(sample(kT0)), kT0);
  pairer().observe(in(sample(kT0 + kBucketMs)), kT0);
  // The three refusals are the 501st call and those at 9,999 and 10,001. The calls that passed
  // were never given to observe and so are not counted.
  EXPECT_EQ(rollups().at(0).sends_failed, 3u);
  // Other events are never limited.
  EXPECT_FALSE(pairer().limit_failure_reason(WireEvent{wire::MessageDeferredRecord{"r", 0}}, kT0));
}

TEST_F(PairerFixture, ReasonsPastThe32ndShareOneBucket) {
  for (int i = 0; i < 32; ++i) pairer().limit_failure_reason(failed("r" + std::to_string(i)), kT0);
  // The 32 tracked reasons are taken, so these two share one allowance, and 250 calls each use up
  // its 500. That is why extra-c is refused on its very first call.
  for (int i = 0; i < 250; ++i) {
    EXPECT_FALSE(pairer().limit_failure_reason(failed("extra-a"), kT0));
    EXPECT_FALSE(pairer().limit_failure_reason(failed("extra-b"), kT0));
  }
  EXPECT_TRUE(pairer().limit_failure_reason(failed("extra-c"), kT0));
  EXPECT_FALSE(pairer().limit_failure_reason(failed("r5"), kT0));  // tracked reasons keep their own
}

}  // namespace
}  // namespace kestrane::telemetry
