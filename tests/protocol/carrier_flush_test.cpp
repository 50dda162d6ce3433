/*
 * Tests what goes out when a carrier comes up or a peer is seen again. Messages are put straight
 * into the outbox, retry schedule, acknowledgement tracker or held acknowledgements, then one
 * flush runs and the fakes show what was tried and what was queued again. A carrier flush covers
 * all recipients, with a cap, an optional age limit and rules for parked recipients; a peer flush
 * covers one recipient over the carrier it is given. The fake transport records a send in its sent
 * list even when told to fail, so that list counts attempts, not deliveries.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "protocol_api/event/transport_events.h"
#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;
using testing::make_message;

// The config is taken by the constructor because the base fixture is built from it; a test that
// needs other settings has to change them beforehand.
struct CarrierFlushFixture : testing::CoreFixture {
  explicit CarrierFlushFixture(ProtocolConfig c = testing::valid_config()) : CoreFixture(std::move(c)) {}
  // Admits an entry without sending it, so the fake's sent list stays empty until a flush. Tests
  // find the entry again through make_id(n), and first_sent_ms fills both of its time fields.
  void put_outbox(std::uint8_t n, std::string recipient, std::int64_t first_sent_ms, std::uint32_t attempts = 1) {
    core->owners().send_road.outbox().admit(
        delivery::OutboxEntry{make_message(n, recipient), attempts, first_sent_ms, first_sent_ms, std::nullopt, false});
  }
  testing::FakeTransportSender& tm() { return *factory.transports; }
  testing::FakeRetrySchedule& rq() { return *factory.retries; }
};

TEST(CarrierFlush, EmptyQueuesLogAndSendNothing) {
  CarrierFlushFixture f;
  base::log::CaptureSink capture;
  f.core->owners().send_road.flush_on_carrier_edge();
  EXPECT_TRUE(f.tm().sent.empty());
  EXPECT_TRUE(capture.with_message("Flushing all outbox messages").empty());
  EXPECT_TRUE(f.core->owners().send_road.outbox().parked_recipients().empty());
}

TEST(CarrierFlush, CarrierEdgesFlushOnRisingAndNameTheCarrier) {
  CarrierFlushFixture f;
  struct Step {
    TransportType kind;
    bool connected;
    std::optional<std::string> from;  // of the event; nothing when no event is raised
    std::string to, reason;
    bool flushes;
  };
  // Each carrier has its own edge: Reticulum coming up while Internet is connected still flushes,
  // with no previous carrier named, and Internet going down reports "None" although Reticulum is
  // still up.
  const Step steps[] = {
      {TransportType::Internet, false, std::nullopt, "", "", false},  // not connected before: no edge
      {TransportType::Internet, true, std::nullopt, "Internet", "Connected to relay server", true},
      {TransportType::Internet, true, std::nullopt, "", "", false},  // still connected: no second flush
      {TransportType::Reticulum, true, std::nullopt, "Reticulum", "Connected to Reticulum daemon", true},
      {TransportType::Internet, false, "Internet", "None", "Disconnected from relay server", false},
      {TransportType::Reticulum, false, "Reticulum", "None", "Disconnected from Reticulum daemon", false},
      {TransportType::Ble, true, std::nullopt, "", "", false},  // not a carrier with edges
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    f.put_outbox(static_cast<std::uint8_t>(i + 1), "bob", f.env->wall_clock_ms());  // waits for the next flush
    // Compared as growth, not as an exact count: messages from steps that do not flush pile up and
    // go out with a later one. The message of step 0, for instance, is still waiting at step 1.
    const std::size_t before = f.tm().sent.size();
    const std::vector<ProtocolEvent> events = f.core->owners().carriers.carrier_status_changed(s.kind, s.connected);
    EXPECT_EQ(f.tm().sent.size() > before, s.flushes) << i;
    // An empty target marks the steps that must raise no event.
    if (s.to.empty()) {
      EXPECT_TRUE(events.empty()) << i;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << i;
    const auto* e = events[0].get<event::TransportSwitched>();
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->from, s.from) << i;
    EXPECT_EQ(e->to, s.to) << i;
    EXPECT_EQ(e->reason, s.reason) << i;
  }
}

TEST(CarrierFlush, SendsTwentyAndReschedulesTheRest) {
  CarrierFlushFixture f;
  for (std::uint8_t i = 0; i < 25; ++i) f.put_outbox(i, "bob", f.env->wall_clock_ms());
  base::log::CaptureSink capture;
  f.core->owners().send_road.flush_on_carrier_edge();
  auto logs = capture.with_message("Flushing all outbox messages");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].field("count"), "20");
  EXPECT_EQ(*logs[0].field("total"), "25");
  EXPECT_EQ(f.tm().sent.size(), 20u);
  // The five messages over the cap of 20 are not dropped: they land in the retry schedule.
  EXPECT_EQ(f.rq().size(), 5u);
  // Admitted with one attempt, now two: a successful flush counts as an attempt.
  EXPECT_EQ(f.core->owners().send_road.outbox().outbox().at(make_id(0)).attempt_count, 2u);
}

TEST(CarrierFlush, RetryAndOutboxDuplicatesSentOnceAndPendingAcksSkipped) {
  CarrierFlushFixture f;
  f.put_outbox(1, "bob", f.env->wall_clock_ms());
  f.put_outbox(2, "bob", f.env->wall_clock_ms());
  // Message 1 now sits in both queues with different counts, 1 in the outbox and 3 in the retry
  // schedule. The retry count wins: the outbox's own would have given 2 below, not 4.
  f.rq().schedule_with_backoff(make_message(1), 3);
  // Message 2 is awaiting its acknowledgement, so the flush must leave it alone.
  f.factory.acks->track(make_id(2));
  f.core->owners().send_road.flush_on_carrier_edge();
  ASSERT_EQ(f.tm().sent.size(), 1u);
  EXPECT_EQ(f.tm().sent[0].id, make_id(1));
  EXPECT_EQ(f.core->owners().send_road.outbox().outbox().at(make_id(1)).attempt_count, 4u);  // the retry count + 1
}

TEST(CarrierFlush, PacingLeavesOutOldMessages) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced);
    ProtocolConfig c = testing::valid_config();
    c.retry.pacing_enabled = paced;
    CarrierFlushFixture f(c);
    const std::int64_t now = f.env->wall_clock_ms();
    // One message is just over 300 s old and one just under. With pacing on only the younger goes
    // out; with it off, age does not matter.
    f.put_outbox(1, "bob", now - 301'000);
    f.put_outbox(2, "bob", now - 299'000);
    f.core->owners().send_road.flush_on_carrier_edge();
    EXPECT_EQ(f.tm().sent.size(), paced ? 1u : 2u);
  }
}

TEST(CarrierFlush, HeldAcknowledgementsByAge) {
  CarrierFlushFixture f;
  f.tm().fail_sends = true;  // every route fails, so a tried acknowledgement is held again
  // Acknowledgements get ids from 101 up, apart from the message they answer, which is named in
  // ack_for. That is why id 102 is expected below.
  const auto ack = [](std::uint32_t n, std::string_view to) {
    core::Message m = make_message(100 + n, to, false);
    m.metadata["ack_for"] = core::display_message_id(make_id(n));
    return m;
  };
  // Read before the clock is advanced, so an acknowledgement held at this time is 601 s old when
  // the flush runs.
  const std::uint64_t now = f.env->monotonic_ns();
  f.env->advance_ms(601'000);
  delivery::HeldAcks& acks = f.core->owners().send_road.held_acks();
  acks.hold_unrouted_ack(ack(1, "bob"), TransportType::Ble, now);                          // 601 s old
  acks.hold_unrouted_ack(ack(2, "bob"), TransportType::Ble, now + 2'000'000'000ull);       // 599 s old
  acks.hold_unrouted_ack(ack(3, "eve"), TransportType::Ble, now + 2'000'000'000ull);       // blocked since
  // A reference, so it shows the list as the flush leaves it.
  const auto& held = acks.held_acks();
  f.core->owners().peers.block("eve");
  f.core->owners().send_road.flush_on_carrier_edge();
  ASSERT_EQ(f.tm().sent.size(), 1u);
  EXPECT_EQ(f.tm().sent[0].id, make_id(102));
  ASSERT_EQ(held.size(), 1u);
  // If each failed try restarted the clock, an acknowledgement with no route would never reach the
  // age at which it is dropped.
  EXPECT_EQ(held[0].first_held_ns, now + 2'000'000'000ull);  // held again, its clock unchanged
}

TEST(CarrierFlush, ParkedRecipientsStayParkedUnlessARelayCarried) {
  struct Cases {
    TransportType carrier;
    bool fail;
    bool parked_after;
  };
  // Only a send that succeeds over Internet or Reticulum ends the parking. Ble and Nostr leave it
  // in place even when the send succeeds, and so does a failed send.
  for (const Cases& c : {Cases{TransportType::Internet, false, false}, Cases{TransportType::Reticulum, false, false},
                         Cases{TransportType::Ble, false, true}, Cases{TransportType::Nostr, false, true},
                         Cases{TransportType::Ble, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.carrier));
    CarrierFlushFixture f;
    f.tm().carrier = c.carrier;
    f.tm().fail_sends = c.fail;
    f.put_outbox(1, "carol", f.env->wall_clock_ms());
    f.core->owners().send_road.outbox().park("carol", 7);
    f.core->owners().send_road.flush_on_carrier_edge();
    EXPECT_EQ(f.core->owners().send_road.outbox().parked_recipients().contains("carol"), c.parked_after);
    if (c.parked_after) {
      // Staying parked also means keeping the value given to park, here 7.
      EXPECT_EQ(f.core->owners().send_road.outbox().parked_recipients().at("carol"), 7u);
    }
  }
}

TEST(CarrierFlush, FailedSendKeepsItsAttemptCount) {
  CarrierFlushFixture f;
  f.tm().fail_sends = true;
  f.put_outbox(1, "bob", f.env->wall_clock_ms(), 4);
  f.core->owners().send_road.flush_on_carrier_edge();
  ASSERT_EQ(f.rq().entries.size(), 1u);
  // The failed try is not counted: 4 attempts go in and the retry entry still says 4.
  EXPECT_EQ(f.rq().entries[0].retry_count, 4u);
}

TEST(CarrierFlush, AttemptCountSaturates) {
  CarrierFlushFixture f;
  const auto max = std::numeric_limits<std::uint32_t>::max();
  f.put_outbox(1, "bob", f.env->wall_clock_ms(), max);
  f.core->owners().send_road.flush_on_carrier_edge();
  // One more would wrap the unsigned counter round to 0 and make the message look never tried.
  EXPECT_EQ(f.core->owners().send_road.outbox().outbox().at(make_id(1)).attempt_count, max);
}

TEST(PeerFlush, OnlyThePeersMessagesAndReparkWhenNoneWentOut) {
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    CarrierFlushFixture f;
    f.tm().fail_sends = fail;
    f.put_outbox(1, "carol", f.env->wall_clock_ms());
    f.put_outbox(2, "dave", f.env->wall_clock_ms());
    f.core->owners().send_road.outbox().park("carol", 2);
    f.core->owners().send_road.flush_outbox_for_peer("carol", TransportType::WifiDirect);
    // The same in both runs, since a failed try is recorded too. Dave's message stays out although
    // it is just as ready.
    ASSERT_EQ(f.tm().sent.size(), 1u);
    EXPECT_EQ(f.tm().sent[0].recipient.as_str(), "carol");
    EXPECT_EQ(f.tm().sent_via[0], TransportType::WifiDirect);
    // Parked again only when the send failed. Unlike in a carrier flush, success over a direct
    // carrier is enough to end the parking here.
    EXPECT_EQ(f.core->owners().send_road.outbox().parked_recipients().contains("carol"), fail);
  }
}

// A parked peer's messages stop waiting for their acknowledgements when it is
// seen again, so even one awaited since a resend goes out; a peer never
// parked keeps its awaited ones waiting.
// A message whose acknowledgement is overdue and whose retry waits goes out
// again when its peer is back, parked or not; one still on its way waits.
TEST(PeerFlush, APeersWaitingMessagesGoOutAgainParkedOrNot) {
  for (bool parked : {true, false}) {
    SCOPED_TRACE(parked);
    CarrierFlushFixture f;
    f.put_outbox(1, "carol", f.env->wall_clock_ms());
    // Message 1 is both tracked and scheduled for a retry, so it goes out either way. Message 2 is
    // tracked only, so it goes out only if the peer was parked.
    f.factory.acks->track(make_id(1), 2);
    f.rq().schedule_with_backoff(make_message(1, "carol"), 2);
    f.put_outbox(2, "carol", f.env->wall_clock_ms());
    f.factory.acks->track(make_id(2), 1);
    if (parked) f.core->owners().send_road.outbox().park("carol", 3);
    f.core->owners().send_road.flush_outbox_for_peer("carol", TransportType::WifiDirect);
    ASSERT_EQ(f.tm().sent.size(), parked ? 2u : 1u);
    EXPECT_EQ(f.tm().sent[0].id, make_id(1));
    // The retry entry is used up by the send; left behind, it would send message 1 a second time.
    EXPECT_EQ(f.rq().entries.size(), 0u);
  }
}

TEST(PeerFlush, PeerLostEvictsTheKnownPeer) {
  CarrierFlushFixture f;
  f.core->owners().peers.mark_seen("p", 1);
  f.core->owners().edges.peer_lost("p");
  EXPECT_FALSE(f.core->owners().peers.known_peers().contains("p"));
}

}  // namespace
}  // namespace kestrane::protocol
