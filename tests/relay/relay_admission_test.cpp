/*
 * Checks what a relay does with a frame it hears: queue an altered copy for forwarding, fold it
 * into a copy already queued, or drop it and count why. Tests build a fixture, pass frames through
 * admit(), then read the queue and counters of the relay state; forwarding is not run, so no frame
 * leaves by being sent. Outcomes depend on what was admitted earlier, because the seen record,
 * hand-off marks, peer budgets and queue room persist between calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/protocol_fakes.h"
#include "protocol_api/message/mesh_resend.h"
#include "relay/relay_admission.h"
#include "relay/relay_module.h"

namespace kestrane::relay {
namespace {

// The module runs over a core's context: the core's vocabulary is the tests' too.
using namespace ::kestrane::protocol;
namespace testing = ::kestrane::protocol::testing;

using testing::make_message;

// Equal jitter bounds and a zero handicap take the spread out of the due time, so it can be
// compared exactly. The cap of 8, the dense cap of 5 and the threshold of 3 neighbours are the
// numbers behind the ttl table below.
ProtocolConfig relay_config() {
  ProtocolConfig c = testing::valid_config();
  c.relay.enabled = true;
  c.relay.priority = static_cast<std::uint8_t>(RelayPriority::Normal);
  c.mesh_relay.max_ttl = 8;
  c.mesh_relay.dense_max_ttl = 5;
  c.mesh_relay.dense_neighbor_threshold = 3;
  c.mesh_relay.jitter_min = std::chrono::milliseconds(20);
  c.mesh_relay.jitter_max = std::chrono::milliseconds(20);
  c.mesh_relay.bias_max_handicap = std::chrono::milliseconds(0);
  return c;
}

// The core is built with the config passed here, so a test that needs other limits edits
// relay_config() first and hands in the result.
struct AdmissionFixture : testing::CoreFixture {
  explicit AdmissionFixture(ProtocolConfig c = relay_config()) : CoreFixture(std::move(c)) {}
  // The defaults give a ttl exactly at the sparse cap and no hops spent, so such a frame is queued
  // without being clamped.
  core::Message candidate(std::uint32_t n, std::uint8_t ttl = 8, std::uint8_t hops = 0) {
    core::Message m = make_message(n, "carol");
    m.ttl = ttl;
    m.hop_count = hops;
    return m;
  }
  // A peer of std::nullopt stands for a frame without a link peer, which is charged to no peer
  // budget.
  void admit(const core::Message& m, std::optional<std::string> peer = "p1") {
    relay_module->admit(m, TransportType::Ble, peer);
  }
  // This is the live queue: clearing it stands for frames having left, while the relay's memory of
  // what it has seen stays as it was.
  std::deque<router::RelayQueueEntry>& queue() { return relay_module->relay_state().queue(); }
  router::RelayCounters& counters() { return relay_module->relay_state().counters(); }
};

// The queued copy has one hop spent: ttl 2 becomes 1 and hop count 0 becomes 1. The custody
// request moves from the metadata into the entry's own field, while unrelated metadata stays in
// the message.
TEST(RelayAdmission, QueuesACopyWithTheBoundsApplied) {
  AdmissionFixture f;
  core::Message m = f.candidate(1, 2);
  m.metadata["__custody"] = "held";
  m.metadata["other"] = "x";
  // Read before admission, so the due time can be checked as an exact sum: 20 ms is 20,000,000 ns.
  const std::uint64_t now = f.env->monotonic_ns();
  f.admit(m);
  ASSERT_EQ(f.queue().size(), 1u);
  const router::RelayQueueEntry& e = f.queue().front();
  EXPECT_EQ(e.message.ttl, 1);
  EXPECT_EQ(e.message.hop_count, 1);
  EXPECT_FALSE(e.message.metadata.contains("__custody"));
  EXPECT_TRUE(e.message.metadata.contains("other"));
  EXPECT_EQ(e.custody_class, "held");
  EXPECT_EQ(e.previous_hop, "p1");
  EXPECT_TRUE(e.holders.empty());
  // Equal jitter bounds and no handicap: exactly the minimum.
  EXPECT_EQ(e.due_ns, now + 20'000'000);
  EXPECT_EQ(f.counters().frames_queued, 1u);
  EXPECT_TRUE(f.relay_module->relay_state().seen().contains(core::display_message_id(m.id)));
}

// The cap applies before the hop is spent: ttl 20 is cut to 8 and queued as 7, and with three
// neighbours ttl 8 is cut to 5 and queued as 4. A ttl of 1 is refused because spending the hop
// would leave nothing.
TEST(RelayAdmission, HopAndTtlBoundsByDensity) {
  struct Case {
    const char* name;
    std::uint8_t ttl, hops;
    std::size_t degree;
    bool queued;
    std::uint8_t queued_ttl;
    bool capped;
  };
  const Case cases[] = {
      {"ttl 2 queued as 1", 2, 0, 0, true, 1, false},
      {"ttl 1 refused", 1, 0, 0, false, 0, false},
      {"hop 15 admitted", 8, 15, 0, true, 7, false},
      {"hop 16 refused", 8, 16, 0, false, 0, false},
      {"above the cap", 20, 0, 0, true, 7, true},
      {"dense at the threshold", 8, 0, 3, true, 4, true},
      {"one below dense", 8, 0, 2, true, 7, false},
  };
  for (const Case& c : cases) {
    AdmissionFixture f;
    // Density is judged at admission from the mesh peers present, so they must be in place before
    // admit() runs.
    for (std::size_t i = 0; i < c.degree; ++i) f.factory.transports->mesh_peers.push_back("n" + std::to_string(i));
    f.admit(f.candidate(1, c.ttl, c.hops));
    ASSERT_EQ(f.queue().size(), c.queued ? 1u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(f.queue().front().message.ttl, c.queued_ttl) << c.name;
    } else {
      // A spent ttl and too many hops share this one counter.
      EXPECT_EQ(f.counters().dropped_hop_limit, 1u) << c.name;
    }
    // A ttl equal to the cap is not counted as clamped; only a real reduction is.
    EXPECT_EQ(f.counters().ttl_clamped, c.capped ? 1u : 0u) << c.name;
  }
}

// The second sender p2 is noted as a holder once, however often it repeats the frame. The previous
// hop p1 is not added as a holder when it repeats its own, yet all three repeats count as already
// seen.
TEST(RelayAdmission, DuplicatesNarrowAQueuedFrameAndAreDroppedOtherwise) {
  AdmissionFixture f;
  const core::Message m = f.candidate(1);
  f.admit(m, "p1");
  f.admit(m, "p2");
  f.admit(m, "p2");
  f.admit(m, "p1");
  ASSERT_EQ(f.queue().size(), 1u);
  EXPECT_EQ(f.queue().front().holders, std::vector<std::string>{"p2"});
  EXPECT_EQ(f.counters().dropped_already_seen, 3u);

  // Once the frame has left the queue, a copy is counted and dropped even with relaying off.
  f.queue().clear();
  // With relaying off the count still rises to 4, so the duplicate check has to come before the
  // check of the relay setting.
  ASSERT_TRUE(f.core->owners().tunables.update_config([](ProtocolConfig& c) { c.relay.enabled = false; }));
  f.admit(m, "p3");
  EXPECT_TRUE(f.queue().empty());
  EXPECT_EQ(f.counters().dropped_already_seen, 4u);
}

// A later hand-off of a frame this relay carried is carried again (the
// earlier copy may have been lost past it); copies of one hand-off, or a
// mark that is no number, are duplicates.
TEST(RelayAdmission, ALaterHandOffOfACarriedFrameIsCarriedAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> mark;
    bool queued;
  };
  // The rows share one fixture and build on each other: mark 2 is carried the first time and
  // refused the second only because the row before recorded it. The last two rows sit on either
  // side of the 32-bit limit.
  const Case cases[] = {
      {"the same copy again", std::nullopt, false},
      {"the first hand-off again", "1", true},
      {"the second", "2", true},
      {"the second again", "2", false},
      {"zero is no hand-off number", "0", false},
      {"nor a leading zero", "02", false},
      {"nor text", "x1", false},
      {"nor more than 32 bits", "4294967296", false},
      {"the largest", "4294967295", true},
  };
  AdmissionFixture f;
  const core::Message m = f.candidate(1);
  f.admit(m);
  ASSERT_EQ(f.queue().size(), 1u);
  // The queue is emptied before each copy; otherwise the copy would meet the one still queued and
  // narrow it instead of being judged for carrying again.
  for (const Case& c : cases) {
    f.queue().clear();  // the earlier copy went on its way
    core::Message copy = m;
    if (c.mark) copy.metadata[std::string(kMeshResendKey)] = *c.mark;
    f.admit(copy, "p2");
    EXPECT_EQ(f.queue().size(), c.queued ? 1u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(f.queue().front().message.metadata.at(std::string(kMeshResendKey)), *c.mark) << c.name;
    }
  }
}

// A later hand-off meeting the earlier one still queued here narrows it and
// makes it leave as the later hand-off; an earlier one changes nothing more.
TEST(RelayAdmission, ALaterHandOffOfAQueuedFrameMakesItLeaveAsTheLaterOne) {
  // The marks arrive out of order as 1, 3, 2, so the test tells keeping the highest mark apart
  // from keeping the latest. The senders of both later copies still become holders.
  AdmissionFixture f;
  const core::Message first = f.candidate(1);
  f.admit(with_mesh_resend(first, 1), "p1");
  f.admit(with_mesh_resend(first, 3), "p2");
  f.admit(with_mesh_resend(first, 2), "p3");
  ASSERT_EQ(f.queue().size(), 1u);
  EXPECT_EQ(mesh_resend_of(f.queue().front().message), 3u);
  EXPECT_EQ(f.queue().front().holders, (std::vector<std::string>{"p2", "p3"}));
  // Each was remembered: once the frame left, none of them is carried again.
  f.queue().clear();
  for (std::uint32_t n : {1u, 2u, 3u}) f.admit(with_mesh_resend(first, n), "p4");
  EXPECT_TRUE(f.queue().empty());
  // Merging a later hand-off into a queued entry does not count as queuing another frame.
  EXPECT_EQ(f.counters().frames_queued, 1u);
}

TEST(RelayAdmission, RelaySettingTurnsCarryingOff) {
  // Each pair turns off just one of the two switches, showing that either alone stops carrying.
  for (auto [enabled, priority] : {std::pair{false, RelayPriority::Normal}, std::pair{true, RelayPriority::Off}}) {
    ProtocolConfig c = relay_config();
    c.relay.enabled = enabled;
    c.relay.priority = static_cast<std::uint8_t>(priority);
    AdmissionFixture f(c);
    f.admit(f.candidate(1));
    EXPECT_TRUE(f.queue().empty());
    EXPECT_EQ(f.counters().frames_queued, 0u);
  }
}

// With a burst of 2 and a refill of 0.001 per second, the third frame from p1 finds its budget
// empty, leaving one free place in the queue of 3.
TEST(RelayAdmission, PeerBudgetAndQueueCapacity) {
  ProtocolConfig c = relay_config();
  c.mesh_relay.peer_burst = 2;
  c.mesh_relay.peer_rate_per_sec = 0.001f;
  c.mesh_relay.queue_capacity = 3;
  AdmissionFixture f(c);
  for (std::uint32_t n = 1; n <= 3; ++n) f.admit(f.candidate(n), "p1");
  EXPECT_EQ(f.queue().size(), 2u);
  EXPECT_EQ(f.counters().dropped_peer_rate_limited, 1u);

  // Without a link peer there is no budget; the queue fills to capacity.
  f.admit(f.candidate(4), std::nullopt);
  core::Message low = f.candidate(5);
  low.priority = core::MessagePriority::Medium;
  f.admit(low, std::nullopt);
  EXPECT_EQ(f.queue().size(), 3u);
  EXPECT_EQ(f.counters().dropped_queue_full, 1u);

  // A high-priority frame still gets into the full queue. The size stays 3, so an entry already
  // waiting gives up its place.
  core::Message high = f.candidate(6);
  high.priority = core::MessagePriority::High;
  f.admit(high, std::nullopt);
  EXPECT_EQ(f.queue().size(), 3u);
  EXPECT_EQ(f.queue().back().message.id, high.id);
}

}  // namespace
}  // namespace kestrane::relay
