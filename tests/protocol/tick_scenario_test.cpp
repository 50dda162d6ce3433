#include <gtest/gtest.h>

#include "base/log.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;
using testing::make_message;

constexpr std::int64_t kDayMs = 86'400'000;

struct TickFixture : CoreFixture {
  explicit TickFixture(ProtocolConfig c = testing::valid_config(),
                       std::shared_ptr<testing::RecordingChunkOwner> owner = std::make_shared<testing::RecordingChunkOwner>(),
                       std::vector<std::shared_ptr<Module>> more = {})
      : CoreFixture(std::move(c), with(owner, std::move(more))), chunks(owner) {
    ble = &add_transport(TransportType::Ble);
    start();
    log.clear();
  }
  static std::vector<std::shared_ptr<Module>> with(std::shared_ptr<Module> owner,
                                                   std::vector<std::shared_ptr<Module>> more) {
    more.insert(more.begin(), std::move(owner));
    return more;
  }
  void tick() { ASSERT_TRUE(core->process_tick()) << "tick failed"; }
  testing::FakeTransportSender& tm() { return *factory.transports; }
  testing::FakeRetrySchedule& rq() { return *factory.retries; }
  testing::FakeAckTracker& acks() { return *factory.acks; }
  testing::FakeTransportLink* ble = nullptr;
  std::shared_ptr<testing::RecordingChunkOwner> chunks;
};

ProtocolConfig paced_config() {
  ProtocolConfig c = testing::valid_config();
  c.retry.pacing_enabled = true;
  return c;
}

// One run through paced retries, acknowledgement time-outs, outbox expiry and
// the relay gate, stepping the fake clocks.
TEST(ProcessTickScenario, RetriesTimeoutsOutboxExpiryAndRelayGate) {
  TickFixture f(paced_config());

  // Paced retries: 25 due, the full bucket lets 20 go, then 6 a quarter second later.
  for (std::uint8_t i = 0; i < 25; ++i) f.rq().schedule_with_backoff(make_message(i), 0);
  f.env->advance_ms(1'000);
  f.tick();
  EXPECT_EQ(f.tm().sent.size(), 20u);
  EXPECT_EQ(f.rq().size(), 5u);
  EXPECT_DOUBLE_EQ(*f.core->owners().send_road.retry_pacing_tokens(), 4.0);
  EXPECT_EQ(f.tm().fake_router().successes.size(), 20u);
  EXPECT_EQ(f.core->owners().send_road.outbox().outbox().size(), 20u);
  EXPECT_EQ(f.acks().entries.at(testing::make_id(0)).attempts, 1u);

  f.env->advance_ms(250);
  f.tick();
  EXPECT_EQ(f.tm().sent.size(), 25u);
  EXPECT_DOUBLE_EQ(*f.core->owners().send_road.retry_pacing_tokens(), 1.0);

  // The link goes down; the acknowledgements time out and are retried.
  f.tm().fail_sends = true;
  f.env->advance_ms(10'000);
  f.tick();
  auto retrying = f.log.of<event::MessageRetrying>();
  ASSERT_EQ(retrying.size(), 25u);
  EXPECT_EQ(retrying[0].retry_count, 1u);
  EXPECT_EQ(retrying[0].next_retry_at, f.env->wall_clock_ms() + 2'000);
  EXPECT_EQ(f.tm().fake_router().failures.size(), 25u);
  f.log.clear();

  f.env->advance_ms(2'000);
  f.tick();  // 20 paced sends fail and go back with backoff
  retrying = f.log.of<event::MessageRetrying>();
  ASSERT_EQ(retrying.size(), 20u);
  EXPECT_EQ(retrying[0].retry_count, 2u);
  EXPECT_DOUBLE_EQ(*f.core->owners().send_road.retry_pacing_tokens(), 4.0);
  f.log.clear();

  // An acknowledgement that has used up its budget settles the message as failed.
  const MessageId spent = testing::make_id(100);
  f.core->owners().send_road.outbox().admit(
      delivery::OutboxEntry{make_message(100), 10, f.env->wall_clock_ms(), f.env->wall_clock_ms(), TransportType::Ble, false});
  f.acks().track(spent, 10);
  f.env->advance_ms(10'000);
  f.tick();
  auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, core::display_message_id(spent));
  EXPECT_EQ(failed[0].reason, "Max retries exceeded");
  EXPECT_EQ(failed[0].retry_count, 10u);
  ASSERT_FALSE(f.chunks->retired.empty());
  EXPECT_EQ(f.chunks->retired.back(), std::make_pair(spent, std::string("max retries exceeded")));
  EXPECT_FALSE(f.core->owners().send_road.outbox().outbox().contains(spent));
  f.log.clear();

  // A week on, the outbox gives up, retries pending or not.
  f.env->advance_ms(7 * kDayMs);
  f.tick();
  failed = f.log.of<event::MessageFailed>();
  EXPECT_EQ(failed.size(), 25u);
  for (const auto& e : failed) EXPECT_EQ(e.reason, "Outbox lifetime exceeded");
  EXPECT_TRUE(f.core->owners().send_road.outbox().outbox().empty());
  f.log.clear();

  // The relay gate: promoted after a window with enough carrying, demoted when
  // the battery falls below the threshold, promoted again only after another
  // busy window, and demoted after two idle ones.
  f.tm().fail_sends = false;
  f.core->owners().peers.mark_seen("p1", f.env->monotonic_ns());
  f.core->owners().peers.mark_seen("p2", f.env->monotonic_ns());
  f.tm().set_power_state(80, false);
  router::MeshRelayState& relay = f.relay_module->relay_state();
  relay.role().window_started_at_ns = f.env->monotonic_ns();
  relay.counters().window_forwards = 3;
  f.env->advance_ms(60'000);
  f.tick();
  auto promoted = f.log.of<event::RelayPromoted>();
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].connection_count, 2u);
  EXPECT_EQ(promoted[0].battery_level, 80);
  EXPECT_TRUE(relay.is_relay());

  f.tm().set_power_state(20, false);
  f.env->advance_ms(1'000);
  f.tick();
  auto battery = f.log.of<event::RelayDemotedBattery>();
  ASSERT_EQ(battery.size(), 1u);
  EXPECT_EQ(battery[0].battery_level, 20);
  EXPECT_EQ(battery[0].min_required, 30);
  EXPECT_TRUE(f.log.of<event::RelayDemoted>().empty());

  f.tm().set_power_state(90, false);
  f.env->advance_ms(60'000);
  f.tick();  // the window was held while the battery was low: nothing carried, no promotion
  EXPECT_EQ(f.log.of<event::RelayPromoted>().size(), 1u);
  relay.counters().window_forwards = 3;
  f.env->advance_ms(60'000);
  f.tick();
  EXPECT_EQ(f.log.of<event::RelayPromoted>().size(), 2u);
  f.env->advance_ms(60'000);
  f.tick();
  EXPECT_TRUE(f.log.of<event::RelayDemoted>().empty());  // first idle window
  f.env->advance_ms(60'000);
  f.tick();
  auto demoted = f.log.of<event::RelayDemoted>();
  ASSERT_EQ(demoted.size(), 1u);
  EXPECT_EQ(demoted[0].reason, "no traffic carried for other devices recently");
  EXPECT_FALSE(relay.is_relay());
}

TEST(ProcessTick, StoppedOrPausedCoreDoesNothing) {
  TickFixture f;
  ASSERT_TRUE(f.core->pause());
  f.rq().schedule_with_backoff(make_message(1), 0);
  f.env->advance_ms(5'000);
  f.tick();
  EXPECT_TRUE(f.tm().sent.empty());
  EXPECT_EQ(f.factory.dedup->expiries, 0);
  ASSERT_TRUE(f.core->stop());
  f.tick();
  EXPECT_TRUE(f.tm().sent.empty());
}

TEST(ProcessTick, UnpacedRetriesTakeTwentyPerTick) {
  TickFixture f;
  for (std::uint8_t i = 0; i < 25; ++i) f.rq().schedule_with_backoff(make_message(i), 0);
  f.env->advance_ms(1'000);
  f.tick();
  EXPECT_EQ(f.tm().sent.size(), 20u);
  f.tick();
  EXPECT_EQ(f.tm().sent.size(), 25u);
  EXPECT_FALSE(f.core->owners().send_road.retry_pacing_tokens());
}

TEST(ProcessTick, PacingBucketBounds) {
  TickFixture f(paced_config());
  f.tick();  // first refill fills the bucket
  EXPECT_DOUBLE_EQ(*f.core->owners().send_road.retry_pacing_tokens(), 24.0);
  f.env->advance_ms(10'000);
  f.tick();
  EXPECT_DOUBLE_EQ(*f.core->owners().send_road.retry_pacing_tokens(), 24.0);  // never above the capacity
}

TEST(ProcessTick, FailedRetryChargedToThePreviousTransport) {
  TickFixture f;
  f.rq().schedule_with_backoff(make_message(1, "bob", false), 0);
  f.env->advance_ms(1'000);
  f.tick();  // succeeds over BLE: BLE is now the last transport
  f.tm().fail_sends = true;
  f.rq().schedule_with_backoff(make_message(2), 3);
  f.rq().schedule_with_backoff(make_message(3), 3);
  f.env->advance_ms(10'000);
  f.tick();
  EXPECT_EQ(f.tm().sent_via.back(), TransportType::Ble);
  const auto& failures = f.tm().fake_router().failures;
  ASSERT_EQ(failures.size(), 2u);
  for (TransportType t : failures) EXPECT_EQ(t, TransportType::Ble);
  for (const auto& r : f.log.of<event::MessageRetrying>()) EXPECT_EQ(r.retry_count, 4u);
}

TEST(ProcessTick, AckRegistrationFailureKeepsTheEntryAndRunsTheRestOfTheTick) {
  TickFixture f;
  f.acks().refuse_always = ReliabilityError::limit_reached("ack table unavailable");
  f.rq().schedule_with_backoff(make_message(1), 0);
  f.rq().schedule_with_backoff(make_message(2), 0);
  f.env->advance_ms(1'000);
  base::log::CaptureSink capture;
  auto r = f.core->process_tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Reliability error: ack table unavailable");
  EXPECT_EQ(f.tm().sent.size(), 2u);  // the second retry still went out
  EXPECT_EQ(f.rq().size(), 2u);       // both are kept for a later tick
  EXPECT_EQ(f.factory.dedup->expiries, 1);  // the maintenance pass still ran
  EXPECT_EQ(capture.with_message("ACK registration failed after a retry send; re-queued").size(), 2u);
}

TEST(ProcessTick, WelcomeRetryFailureDoesNotSkipLaterSteps) {
  struct Failing final : testing::SessionsStub {
    std::expected<void, ProtocolError> process_welcome_retries() override {
      if (!failing) return {};
      return std::unexpected(ProtocolError::internal("welcome pass failed"));
    }
    void process_confirmation_retries(std::string_view caller) override { callers.emplace_back(caller); }
    std::vector<std::string> callers;
    bool failing = false;
  };
  auto s = std::make_shared<Failing>();
  TickFixture f(testing::valid_config(), std::make_shared<testing::RecordingChunkOwner>(), {s});
  s->failing = true;
  s->callers.clear();
  const MessageId id = testing::make_id(7);
  f.acks().track(id, 10);
  f.env->advance_ms(10'000);
  auto r = f.core->process_tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "welcome pass failed");
  EXPECT_EQ(s->callers, std::vector<std::string>{"process_tick"});
  EXPECT_EQ(f.log.of<event::MessageFailed>().size(), 1u);  // the time-out step ran after it
}

TEST(ProcessTick, AckTimeouts) {
  TickFixture f;
  // Below the budget with no outbox entry: failed, media transfer aborted.
  f.acks().track(testing::make_id(1), 2);
  // At the budget for a parked recipient: failed as any other, not parked
  // again to be tried beyond its budget.
  const MessageId parked = testing::make_id(2);
  const std::int64_t now = f.env->wall_clock_ms();
  f.core->owners().send_road.outbox().admit(
      delivery::OutboxEntry{make_message(2, "carol"), 10, now, now, std::nullopt, false});
  f.core->owners().send_road.outbox().park("carol", 4);
  f.acks().track(parked, 10);
  // At the budget with no outbox entry: out of retries (a connection
  // request's own event is the signals module's: tests/signals).
  const MessageId spent = testing::make_id(3);
  f.acks().track(spent, 10);

  f.env->advance_ms(10'000);
  f.tick();
  auto failed = f.log.of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].reason, "Message missing from outbox (cannot retry)");
  EXPECT_EQ(failed[0].retry_count, 2u);
  EXPECT_EQ(failed[1].message_id, core::display_message_id(parked));
  EXPECT_EQ(failed[1].reason, "Max retries exceeded");
  EXPECT_EQ(failed[1].retry_count, 10u);
  EXPECT_EQ(failed[2].reason, "Max retries exceeded");
  EXPECT_FALSE(f.core->owners().send_road.outbox().contains(parked));
  EXPECT_FALSE(f.acks().is_pending(parked));
  EXPECT_TRUE(f.rq().entries.empty());

  // Timed-out entries are not collected again.
  f.log.clear();
  f.tick();
  EXPECT_TRUE(f.log.events->empty());
}

// A message the relay could not deliver is parked: it no longer times out
// toward "Max retries exceeded", and goes out again after the park's delay.
TEST(ProcessTick, AParkedMessageGoesOutAgainAfterItsDelay) {
  TickFixture f;
  const MessageId id = testing::make_id(5);
  const std::int64_t now = f.env->wall_clock_ms();
  f.core->owners().send_road.outbox().admit(delivery::OutboxEntry{make_message(5, "bob"), 2, now, now, std::nullopt, false});
  f.acks().track(id, 2);
  ASSERT_TRUE(f.core->owners().send_road.handle_send_failed(core::display_message_id(id), "recipient_unreachable", TransportType::Internet));
  f.env->advance_ms(14'999);
  f.tick();
  EXPECT_TRUE(f.tm().sent.empty());
  EXPECT_TRUE(f.log.of<event::MessageFailed>().empty());
  f.env->advance_ms(1);
  f.tick();
  ASSERT_EQ(f.tm().sent.size(), 1u);
  EXPECT_EQ(f.tm().sent[0].id, id);
  EXPECT_TRUE(f.acks().is_pending(id)) << "awaited again";
  EXPECT_EQ(f.core->owners().send_road.outbox().outbox().at(id).attempt_count, 3u);
}

TEST(ProcessTick, PoisonedLockInTimeoutStepStillDeliversAndAborts) {
  TickFixture f;
  f.acks().track(testing::make_id(1), 10);
  f.env->advance_ms(10'000);
  // Poison the lock after the run-state gate: from inside the retry step, as
  // a chunk message due for retry asks its owner for a fresh seal.
  f.chunks->on_retry = [&] {
    try {
      auto g = f.core->owners().shared.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  core::Message chunk = make_message(9, "bob", false);
  chunk.content_type = core::ContentType::FileChunk;
  f.rq().schedule_with_backoff(chunk, 0);
  f.env->advance_ms(1'000);
  base::log::CaptureSink capture;
  auto r = f.core->process_tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Shared state mutex poisoned");
  EXPECT_EQ(capture.with_message("Failed to lock shared state for message failed event: Shared state mutex poisoned")
                .size(),
            1u);
  EXPECT_EQ(f.log.of<event::MessageFailed>().size(), 1u);
  ASSERT_EQ(f.chunks->retired.size(), 1u);
}

TEST(ProcessTick, CustodyAndHandoffSweepEverySixtySeconds) {
  TickFixture f;
  relay::CustodyStore& custody = f.relay_module->custody();
  const std::int64_t now = f.env->wall_clock_ms();
  const auto hold = custody.hold_ms();
  auto hold_frame = [&](std::uint32_t n, std::int64_t accepted_at) {
    custody.insert(relay::CustodyEntry{testing::make_message(n), "alice", "data", std::nullopt, {}, accepted_at, 10});
  };
  hold_frame(1, now + 60'000 - hold);  // exactly the hold at the sweep
  hold_frame(2, now + 59'999 - hold);  // one millisecond older
  delivery::HandoffCooldowns& handoffs = f.core->owners().send_road.handoffs();
  handoffs.set(testing::make_id(5), "p", now + 60'000);
  handoffs.set(testing::make_id(5), "q", now + 60'001);
  handoffs.set(testing::make_id(6), "r", now);  // ended already: its entry goes as a whole
  const auto& cooldowns = handoffs.handoff_cooldowns();

  f.env->advance_ms(59'000);
  f.tick();
  EXPECT_EQ(custody.stats().held_entries, 2u);  // 59 s since construction: not yet
  f.env->advance_ms(1'000);
  base::log::CaptureSink capture;
  f.tick();
  EXPECT_EQ(custody.stats().held_entries, 1u);
  EXPECT_TRUE(custody.holds(testing::make_id(1)));
  EXPECT_EQ(custody.counters().expired, 1u);
  auto logs = capture.with_message("Expired held frames at the end of their hold");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].field("count"), "1");
  ASSERT_EQ(cooldowns.size(), 1u);
  EXPECT_EQ(cooldowns.begin()->second.size(), 1u);  // "p" reached its time, "q" did not
}

TEST(ProcessTick, DedupSeenSetWrittenWhenDue) {
  // Counts the writes of the seen-set record.
  struct Store final : ::kestrane::testing::MemoryProtocolStateStore {
    StateResult<void> store(std::string_view type, std::string_view id, base::ByteView value) override {
      if (type == "dedup_seen_ids") ++writes;
      return MemoryProtocolStateStore::store(type, id, value);
    }
    int writes = 0;
  };
  TickFixture f;
  auto store = std::make_shared<Store>();
  f.core->owners().installation.set_protocol_state_store(store, RecordKey{});
  f.env->advance_ms(5'000);
  f.tick();  // due by time, but nothing changed
  EXPECT_EQ(store->writes, 0);
  for (int i = 0; i < 31; ++i) f.core->owners().seen.note_change();
  f.tick();  // 5 s since construction: written
  EXPECT_EQ(store->writes, 1);
  for (int i = 0; i < 31; ++i) f.core->owners().seen.note_change();
  f.tick();
  EXPECT_EQ(store->writes, 1);  // 31 changes wait for the 5 s
  f.core->owners().seen.note_change();
  f.tick();
  EXPECT_EQ(store->writes, 2);  // 32 do not
}

}  // namespace
}  // namespace kestrane::protocol
