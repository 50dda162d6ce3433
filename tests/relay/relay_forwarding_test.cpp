/*
 * Checks how frames leave a relay by two routes. hand_to_neighbors() sends a message out at once,
 * while forward_queued_frames() goes through the queue and sends due frames, puts them back,
 * retires them or passes them to custody. Both prefer a linked recipient, otherwise choose
 * neighbours up to the fanout, and both are held back by a token budget. Tests set the links and
 * the queue, move the clock by hand, and then read the recorded sends, counters and custody state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "relay/custodian.h"
#include "relay/relay_module.h"
#include "relay/neighbor_handoff.h"
#include "relay/relay_forwarding.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/event/relay_events.h"

namespace kestrane::relay {
namespace {

// The module runs over a core's context: the core's vocabulary is the tests' too.
using namespace ::kestrane::protocol;
namespace testing = ::kestrane::protocol::testing;

using testing::make_id;
using testing::user;

// Nanoseconds in a millisecond; due times and the monotonic clock are in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000;

// The refill rate is so low that burst is in effect the whole token budget of a test. The user id
// matters too: a message addressed to "relay" is addressed to this node itself.
ProtocolConfig forwarding_config(std::uint64_t fanout = 3, float burst = 30.0f) {
  ProtocolConfig c = testing::valid_config();
  c.user_id = "relay";
  c.mesh_relay.fanout = fanout;
  c.mesh_relay.burst = burst;
  c.mesh_relay.rate_per_sec = 0.0001f;
  return c;
}

struct RelayFixture {
  explicit RelayFixture(ProtocolConfig c = forwarding_config()) : f(std::move(c)) {}
  // Replaces the whole set of neighbours, so linking a new peer also drops the earlier ones.
  void link(std::vector<LinkNeighbor> peers) { f.factory.transports->links = std::move(peers); }
  // Lists attempts in order, including sends that failed, so a name here does not prove that the
  // peer got the frame.
  std::vector<std::string> sent_to() const {
    std::vector<std::string> out;
    for (const auto& [peer, _] : f.factory.transports->link_sends) out.push_back(peer);
    return out;
  }
  router::MeshRelayState& relay() { return f.relay_module->relay_state(); }
  // A frame from alice to `to` that arrived from `from`, due now.
  void queue(std::uint32_t n, std::string to = "zoe", std::optional<std::string> from = "alice") {
    core::Message m = testing::make_message(n, to);
    relay().queue().push_back(router::RelayQueueEntry{std::move(m), {}, std::move(from), std::nullopt, std::nullopt,
                                                      f.env->monotonic_ns()});
  }
  void forward() { f.relay_module->forward_queued_frames(f.env->monotonic_ns()); }

  testing::CoreFixture f;
};

// Without an rssi the neighbour's signal is unknown, which is ranked differently from a weak one.
LinkNeighbor peer(std::string id, std::optional<std::int16_t> rssi = std::nullopt) {
  return LinkNeighbor{std::move(id), rssi, TransportType::Ble};
}

// The score is 100 from -50 up, then falls by 1.5 per step to 70 at -70 and by 2 per step to 40 at
// -85, and more steeply below that. Fractions are cut off: -51 gives 98.5, hence 98.
TEST(SignalScore, Pieces) {
  const std::vector<std::pair<std::int16_t, int>> cases = {{-40, 100}, {-50, 100}, {-51, 98}, {-60, 85}, {-70, 70},
                                                           {-71, 68},  {-85, 40},  {-86, 37}, {-90, 26}, {-120, 0}};
  for (auto [rssi, score] : cases) EXPECT_EQ(signal_score_from_rssi(rssi), score) << rssi;
}

// A message to this node or one with no neighbour to take it yields 0, and the latter is not
// marked as seen. When the recipient is linked it alone gets the message, although the fanout
// would allow three.
TEST(HandOff, SelfNoPeersAndRecipientInReach) {
  RelayFixture r;
  EXPECT_EQ(r.f.relay_module->hand_to_neighbors(testing::make_message(1, "relay")), 0u);
  EXPECT_EQ(r.f.relay_module->hand_to_neighbors(testing::make_message(2, "bob")), 0u);
  EXPECT_FALSE(r.relay().seen().contains(core::display_message_id(make_id(2))));

  r.link({peer("p1"), peer("bob"), peer("p2"), peer("p3"), peer("p4")});
  EXPECT_EQ(r.f.relay_module->hand_to_neighbors(testing::make_message(3, "bob")), 1u);
  EXPECT_EQ(r.sent_to(), std::vector<std::string>{"bob"});
  EXPECT_TRUE(r.relay().seen().contains(core::display_message_id(make_id(3))));
}

// Five neighbours exceed the fanout of 3, so they are ranked by signal: 100 for best, 85 for
// strong, then the unknown signal, which beats weak at 26.
TEST(HandOff, RanksAboveTheFanoutAndKeepsLinkOrderOtherwise) {
  RelayFixture r;
  r.link({peer("weak", -90), peer("none"), peer("strong", -60), peer("best", -40), peer("low", -95)});
  EXPECT_EQ(r.f.relay_module->hand_to_neighbors(testing::make_message(1, "zoe")), 3u);
  EXPECT_EQ(r.sent_to(), (std::vector<std::string>{"best", "strong", "none"}));

  // With no more neighbours than the fanout there is nothing to choose, so the order of the links
  // is kept even though b has the strongest signal.
  RelayFixture s;
  s.link({peer("c", -90), peer("a"), peer("b", -40)});
  EXPECT_EQ(s.f.relay_module->hand_to_neighbors(testing::make_message(1, "zoe")), 3u);
  EXPECT_EQ(s.sent_to(), (std::vector<std::string>{"c", "a", "b"}));
}

// A fanout of 1 among four equal neighbours leaves the choice to the tie-break alone. Two separate
// fixtures must pick the same one, so the hash may not depend on anything that differs between
// runs.
TEST(HandOff, EqualScoresAreOrderedByTheHashRepeatably) {
  std::vector<std::string> first;
  for (int run = 0; run < 2; ++run) {
    RelayFixture r(forwarding_config(1));
    r.link({peer("a"), peer("b"), peer("c"), peer("d")});
    r.f.relay_module->hand_to_neighbors(testing::make_message(9, "zoe"));
    if (run == 0) first = r.sent_to();
    EXPECT_EQ(r.sent_to(), first);
  }
  ASSERT_EQ(first.size(), 1u);
}

// The failed send to a costs a token as well: of the two tokens one goes to a and one to b, and c
// meets the empty budget. Hence two attempts but a result of 1.
TEST(HandOff, StopsAtTheBudgetAndGoesOnAfterAFailedSend) {
  RelayFixture r(forwarding_config(4, 2.0f));
  r.link({peer("a"), peer("b"), peer("c"), peer("d")});
  r.f.factory.transports->failing_links = {"a"};
  base::log::CaptureSink capture;
  EXPECT_EQ(r.f.relay_module->hand_to_neighbors(testing::make_message(1, "zoe")), 1u);
  EXPECT_EQ(r.sent_to(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(capture.with_message("At the forwarding limit; not handing this to further neighbors").size(), 1u);
  EXPECT_EQ(capture.with_message("Neighbor could not take the message").size(), 1u);
  EXPECT_EQ(r.relay().counters().forwarding_limit_hits, 1u);
  EXPECT_EQ(r.relay().counters().forward_attempts, 2u);
}

// The message handed over is already sealed, so its class cannot be read from its content. It
// comes from the plaintext still pending for the recipient under the same message id.
TEST(HandOff, DataSyncFramesAskForCustodyUntilAReceiptHolds) {
  RelayFixture r;
  r.link({peer("a"), peer("b")});
  core::Message plain = testing::make_message(1, "zoe");
  plain.content = "__DATA_V1__{\"v\":1,\"k\":\"delta\",\"doc\":\"x\"}";
  core::PendingMessage queued;
  queued.message_id = plain.id;
  queued.content = plain.content;
  r.f.core->owners().send_road.pending_sessions().restore("zoe", {queued});
  core::Message sealed = plain;
  sealed.content = "__MLS_ENC__ciphertext";
  const std::int64_t now = r.f.env->wall_clock_ms();
  // The hold of b ends exactly now and already counts as over, so b is asked for custody again; a
  // holds for another second and is not.
  r.f.relay_module->custody_holders().record(make_id(1), "a", now + 1000);
  r.f.relay_module->custody_holders().record(make_id(1), "b", now);
  r.f.relay_module->hand_to_neighbors(sealed);
  const auto& sends = r.f.factory.transports->link_sends;
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_FALSE(sends[0].second.metadata.contains("__custody"));  // a holds it
  EXPECT_EQ(sends[1].second.metadata.at("__custody"), "data");   // b's hold ended

  // Only version 1 data frames of a suitable kind get a class: a snap does, while a chunk or
  // version 2 does not.
  EXPECT_EQ(custody_class_of_plaintext("__DATA_V1__{\"v\":1,\"k\":\"chunk\"}"), std::nullopt);
  EXPECT_EQ(custody_class_of_plaintext("__DATA_V1__{\"v\":2,\"k\":\"snap\"}"), std::nullopt);
  EXPECT_EQ(custody_class_of_plaintext("__DATA_V1__{\"v\":1,\"k\":\"snap\"}"), "data");
  EXPECT_EQ(custody_class_of_plaintext("hello"), std::nullopt);
}

TEST(Forwarding, FutureEntriesWaitAndDueOnesGoToTheRecipientFirst) {
  RelayFixture r;
  r.link({peer("a"), peer("zoe"), peer("b")});
  r.queue(1);
  // Entry 1 is pushed first but falls due 50 ms later, so the pass has to step over it to reach
  // entry 2 rather than stop at the head.
  r.relay().queue().back().due_ns += 50 * kMs;
  r.queue(2);
  r.forward();
  EXPECT_EQ(r.sent_to(), std::vector<std::string>{"zoe"});
  ASSERT_EQ(r.relay().queue().size(), 1u);
  EXPECT_EQ(r.relay().queue()[0].message.id, make_id(1));
  auto relayed = r.f.log.of<event::MessageRelayed>();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].message_id, core::display_message_id(make_id(2)));
  EXPECT_EQ(r.relay().counters().frames_relayed, 1u);

  // The recipient's send fails: the ranked neighbours get it instead.
  r.f.factory.transports->link_sends.clear();
  r.f.factory.transports->failing_links = {"zoe"};
  // 60 ms is enough to bring entry 1, delayed by 50 ms, past its due time.
  r.f.env->advance_ns(60 * kMs);
  r.forward();
  EXPECT_EQ(r.sent_to(), (std::vector<std::string>{"zoe", "a", "b"}));
  EXPECT_EQ(r.f.log.of<event::MessageRelayed>().size(), 2u);
}

// A frame is given up only when it is more than 5 s past due, and the boundary is tested to the
// nanosecond.
TEST(Forwarding, OverdueFramesGoToCustodyAfterTheirChance) {
  RelayFixture r;
  r.queue(1);
  r.queue(2);
  // One nanosecond later than the first, so the first pass leaves it waiting. At the second pass
  // it is exactly 5 s past due, while the first is 5 s and 1 ns past.
  r.relay().queue()[1].due_ns += 1;
  r.forward();  // the first had its chance here: no neighbour
  r.f.env->advance_ns(5'000 * kMs + 1);
  base::log::CaptureSink capture;
  r.forward();
  // The first is more than 5 s past due, the second exactly 5 s: the first
  // goes (to custody, which refuses a frame without a class), the second stays.
  EXPECT_EQ(r.relay().counters().abandoned_overdue, 1u);
  EXPECT_EQ(r.f.relay_module->custody().counters().refused_no_request, 1u);
  ASSERT_EQ(r.relay().queue().size(), 1u);
  EXPECT_EQ(r.relay().queue()[0].message.id, make_id(2));
  EXPECT_EQ(capture.with_message("No onward neighbor for this frame").size(), 1u);
}

// Time during which no pass ran is not held against a frame. It waited 30 s, but the pass after
// the gap is its first chance, so it is put back instead of abandoned and goes out once a
// neighbour appears.
TEST(Forwarding, ASlowTickDoesNotMakeAFrameOverdue) {
  RelayFixture r;
  r.forward();
  r.f.env->advance_ns(kMs);
  r.queue(1);
  r.f.env->advance_ns(30'000 * kMs);  // the host did not tick for 30 s
  r.forward();
  EXPECT_EQ(r.relay().counters().abandoned_overdue, 0u);
  ASSERT_EQ(r.relay().queue().size(), 1u);  // no neighbour: put back, its chance counted from now
  r.link({peer("a")});
  r.f.env->advance_ns(1'000 * kMs);
  r.forward();
  EXPECT_EQ(r.relay().counters().frames_relayed, 1u);
  EXPECT_TRUE(r.relay().queue().empty());
}

// Forwarding must leave the reserve of half the burst untouched: one token on top of 2.0 makes 3,
// and 2.5 falls short. Hand-offs have no such floor; above they spend a burst of 2 to the last
// token.
TEST(Forwarding, BudgetBelowTheReserveKeepsEveryFrameQueued) {
  RelayFixture r(forwarding_config(3, 4.0f));  // reserve 2.0: forwarding needs 3 tokens
  r.link({peer("a")});
  r.relay().shared_budget().tokens = 2.5f;
  r.queue(1);
  r.queue(2);
  r.forward();
  EXPECT_EQ(r.relay().counters().forwarding_limit_hits, 2u);
  EXPECT_EQ(r.relay().queue().size(), 2u);
  EXPECT_TRUE(r.sent_to().empty());
}

// Two ways of having no target end differently. If another neighbour already holds the frame it is
// finished and dropped; if the only neighbour is the one it came from, it is put back to wait for
// someone else.
TEST(Forwarding, HoldersRetireAndPreviousHopIsNoTarget) {
  RelayFixture r;
  r.link({peer("alice"), peer("b")});
  r.queue(1, "zoe", "alice");
  r.relay().queue().back().holders = {"b"};
  base::log::CaptureSink capture;
  r.forward();
  EXPECT_EQ(r.relay().counters().retired_all_holders, 1u);
  EXPECT_EQ(capture.with_message("Every onward neighbor already holds this frame").size(), 1u);
  EXPECT_TRUE(r.relay().queue().empty());

  r.link({peer("carl")});
  r.queue(2, "zoe", "carl");
  r.forward();
  EXPECT_EQ(r.relay().queue().size(), 1u);
  EXPECT_EQ(r.relay().counters().frames_requeued, 1u);
}

// Four neighbours and an ample budget leave the fanout as the only limit, so two sends instead of
// three show that the battery scale was applied.
TEST(Forwarding, BatteryShrinksTheFanout) {
  ProtocolConfig c = forwarding_config(3);
  c.mesh_relay.bias_min_scale = 0.5f;
  RelayFixture r(c);
  r.f.add_transport(TransportType::Ble).metrics_value.battery_level = 10;
  r.f.relay_module->refresh_role();  // refreshes the battery snapshot: scale 0.5, k = round(1.5) = 2
  r.link({peer("a"), peer("b"), peer("c"), peer("d")});
  r.queue(1);
  r.forward();
  EXPECT_EQ(r.sent_to().size(), 2u);
}

// Custody keeps its own copy while a redelivery is queued, and what happens to that copy depends
// on whom the send reached: the recipient itself settles it, any other neighbour does not.
TEST(Forwarding, RedeliveryCopiesSettleTheirHeldFrame) {
  ProtocolConfig c = forwarding_config();
  c.custody.enabled = true;
  c.custody.stranger_max_entries = 4;
  c.custody.stranger_max_bytes = 65'536;
  RelayFixture r(c);
  // Deposits directly into custody with the class already set, skipping both admission and the
  // overdue path.
  auto hold = [&](std::uint32_t n, std::string to) {
    core::Message m = testing::make_message(n, to);
    m.content = "__MLS_ENC__x";
    r.f.relay_module->deposit_into_custody(router::RelayQueueEntry{m, {}, "alice", "data", std::nullopt, 0});
  };
  hold(1, "bob");
  hold(2, "zoe");
  r.link({peer("bob")});
  // When bob appears, both frames are queued toward him: his own, and the one for zoe that he may
  // carry further.
  r.f.relay_module->queue_custody_redeliveries("bob");
  ASSERT_EQ(r.relay().queue().size(), 2u);
  r.forward();
  EXPECT_FALSE(r.f.relay_module->custody().holds(make_id(1)));  // reached bob itself
  EXPECT_TRUE(r.f.relay_module->custody().holds(make_id(2)));   // handed on, still held
  EXPECT_FALSE(r.f.relay_module->custody().find(make_id(2))->queued_toward);
  EXPECT_EQ(r.f.relay_module->custody().counters().delivered, 1u);
  EXPECT_EQ(r.f.relay_module->custody().counters().handed_on, 1u);

  // A redelivery whose target left is put back, then released when the queue is full.
  r.link({peer("erin")});
  // Only the frame for zoe is still held, so a single entry is queued, even though bob was given a
  // copy before.
  r.f.relay_module->queue_custody_redeliveries("erin");
  ASSERT_EQ(r.relay().queue().size(), 1u);
  r.link({});
  r.forward();
  EXPECT_EQ(r.relay().queue().size(), 1u);
}

}  // namespace
}  // namespace kestrane::relay
