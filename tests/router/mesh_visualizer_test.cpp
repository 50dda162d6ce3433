/*
 * Feeds protocol events into a visualizer and checks the picture it builds: nodes, links and a log
 * of deliveries with medians and a success rate. Sends that want an acknowledgement open a record,
 * and the matching acknowledgement completes it and may shorten the known distance to the
 * recipient. Neighbour and relay events shape the nodes and links around the local id, which may
 * be set after the first of them arrive. The number passed with each event serves as the time, so
 * no clock is involved.
 */
#include "router/mesh_visualizer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol_api/event/message_events.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_api/event/transport_events.h"

namespace kestrane::router {
namespace {

DeliveryRecord delivery(std::optional<std::uint64_t> delivered, std::uint8_t hops,
                      std::optional<std::uint64_t> latency = std::nullopt) {
  DeliveryRecord r;
  r.delivered = delivered;
  r.hops = hops;
  r.latency_ms = latency;
  return r;
}

TEST(MeshVisualizer, EmptyReadersAnswerNothing) {
  MeshVisualizer v;
  EXPECT_TRUE(v.topology().nodes.empty());
  EXPECT_TRUE(v.topology().edges.empty());
  EXPECT_TRUE(v.message_stats().empty());
  EXPECT_FALSE(v.median_hops());
  EXPECT_FALSE(v.median_latency());
  // With no records the rate is a plain 0 rather than a division by zero, while the medians are
  // empty.
  EXPECT_EQ(v.delivery_success_rate(), 0.0f);
}

// With an even count the higher middle value is taken: 3 and 5 give 5. The undelivered record's
// hop count of 1 is left out; counting it would make the median 3.
TEST(MeshVisualizer, MediansAreUpperAndHopsCountDeliveredOnly) {
  MeshVisualizer v;
  v.log() = {delivery(1, 3), delivery(2, 5), delivery(std::nullopt, 1)};
  EXPECT_EQ(v.median_hops(), 5);
  EXPECT_FLOAT_EQ(v.delivery_success_rate(), 2.0f / 3.0f);

  MeshVisualizer pending;
  // Latency is counted for undelivered records as well, so 100, 200 and 300 give 200 although
  // nothing has arrived.
  pending.log() = {delivery(std::nullopt, 0, 100), delivery(std::nullopt, 0, 300), delivery(std::nullopt, 0, 200)};
  EXPECT_EQ(pending.median_latency(), 200u);
  EXPECT_FALSE(pending.median_hops());
}

namespace ev = protocol::event;

// requires_ack decides whether a send gets a record; without it, an acknowledgement could not be
// expected and the success rate would be dragged down.
ev::MessageSent sent(std::string id, std::string to, bool requires_ack = true) {
  ev::MessageSent e;
  e.message_id = std::move(id);
  e.sender = "alice";
  e.recipient = std::move(to);
  e.requires_ack = requires_ack;
  e.timestamp = 1000;
  return e;
}

ev::MessageDelivered delivered(std::string id, std::uint64_t latency, std::uint8_t hops) {
  return ev::MessageDelivered{std::move(id), latency, hops, "wifiDirect"};
}

TEST(MeshVisualizer, DeliveryLogFollowsSendsAndAcknowledgements) {
  MeshVisualizer v;
  v.set_local_id("alice");
  v.observe(sent("m1", "bob"), 10);
  v.observe(sent("m2", "carol"), 10);
  v.observe(sent("m3", "bob"), 10);
  v.observe(sent("untracked", "bob", false), 10);
  // Deferred and then sent: one record.
  v.observe(ev::MessageDeferred{"m3", "bob", "peer_not_reachable", 0, std::nullopt}, 10);
  v.observe(delivered("m1", 300, 1), 500);
  v.observe(delivered("m3", 100, 3), 600);
  // Ignoring the repeat protects the figures: taking it would raise the hops to 9 and the latency
  // to 999.
  v.observe(delivered("m3", 999, 9), 700);    // a second acknowledgement changes nothing
  v.observe(delivered("never-sent", 5, 0), 700);

  const auto log = v.message_stats();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].message_id, "m1");
  // The delivery time is the one passed to observe(), while value_b keeps the event's own
  // timestamp of 1000.
  EXPECT_EQ(log[0].delivered, 500u);
  EXPECT_EQ(log[0].value_b, 1000u);
  EXPECT_FALSE(log[1].delivered);
  EXPECT_EQ(log[2].hops, 3);
  EXPECT_EQ(log[2].latency_ms, 100u);
  EXPECT_FLOAT_EQ(v.delivery_success_rate(), 2.0f / 3.0f);
  EXPECT_EQ(v.median_hops(), 3);
  // Only m1 and m3 have a latency, so the upper median of 100 and 300 is 300.
  EXPECT_EQ(v.median_latency(), 300u);
  // Its nearest acknowledgement came over one relay: two hops away.
  EXPECT_EQ(v.nodes().at("bob").value_c, 2u);
  EXPECT_FALSE(v.nodes().at("carol").value_c);
}

TEST(MeshVisualizer, NeighboursMakeLinksAndLeaveWithThem) {
  MeshVisualizer v;
  v.observe(ev::NeighborDiscovered{"relay", "WiFiDirect", std::nullopt}, 1);
  v.observe(ev::NeighborDiscovered{"relay", "BLE", std::int16_t{-75}}, 1);
  v.observe(ev::NeighborDiscovered{"relay", "BLE", std::int16_t{-60}}, 2);  // refreshes, no second link
  // An unknown transport name adds neither a link nor a node.
  v.observe(ev::NeighborDiscovered{"other", "no such transport", std::nullopt}, 2);
  // Links heard before MLS set the local id are re-homed to it.
  v.set_local_id("alice");
  const TopologyView t = v.topology();
  // There are two links to one peer, one for each transport, although three valid discoveries came
  // in.
  ASSERT_EQ(t.edges.size(), 2u);
  EXPECT_EQ(t.edges[0].from, "alice");
  EXPECT_EQ(t.edges[0].transport, core::TransportType::WifiDirect);
  EXPECT_FLOAT_EQ(t.edges[0].quality, 1.0f);
  EXPECT_EQ(t.edges[1].transport, core::TransportType::Ble);
  EXPECT_FLOAT_EQ(t.edges[1].quality, 0.8f);
  EXPECT_EQ(v.nodes().at("relay").value_a, -60);
  EXPECT_EQ(v.nodes().at("relay").value_c, 1u);
  EXPECT_EQ(v.nodes().at("alice").value_c, 0u);
  EXPECT_FALSE(v.nodes().contains("other"));

  // The loss event names no transport, so both links go, and the peer's node with them. The local
  // node stays even with no links left.
  v.observe(ev::NeighborLost{"relay"}, 3);
  EXPECT_TRUE(v.topology().edges.empty());
  EXPECT_FALSE(v.nodes().contains("relay"));
  EXPECT_TRUE(v.nodes().contains("alice"));
}

TEST(MeshVisualizer, RelayingMarksThisDevice) {
  MeshVisualizer v;
  v.set_local_id("relay");
  v.observe(ev::RelayPromoted{3, std::nullopt}, 1);
  // A relayed message adds its two end points as nodes and counts once towards value_b of the
  // local node.
  v.observe(ev::MessageRelayed{"m1", "alice", "bob", 1, 6}, 1);
  v.observe(ev::MessageRelayed{"m2", "bob", "alice", 1, 6}, 1);
  EXPECT_EQ(v.nodes().at("relay").role, NodeRole::Relay);
  EXPECT_EQ(v.nodes().at("relay").value_b, 2u);
  EXPECT_TRUE(v.nodes().contains("alice") && v.nodes().contains("bob"));
  v.observe(ev::RelayDemoted{"relaying disabled by configuration"}, 2);
  EXPECT_EQ(v.nodes().at("relay").role, NodeRole::Normal);

  ev::MessageReceived r;
  r.sender = "carol";
  // Two relays on the way put the sender three steps off, by the same plus-one rule as for
  // acknowledgements.
  r.hop_count = 2;
  v.observe(r, 3);
  EXPECT_EQ(v.nodes().at("carol").value_c, 3u);
}

// The sizes are checked as upper limits, not exact values, so old entries may be dropped several
// at a time. The newest record must survive: the last index sent is the cap + 9.
TEST(MeshVisualizer, CollectionsStayWithinTheirCaps) {
  MeshVisualizer v;
  v.set_local_id("alice");
  for (std::size_t i = 0; i < kVisualizerMaxRecords + 10; ++i) v.observe(sent("m" + std::to_string(i), "bob"), 1);
  for (std::size_t i = 0; i < kVisualizerMaxNodes + 10; ++i)
    v.observe(ev::NeighborDiscovered{"p" + std::to_string(i), "BLE", std::nullopt}, 1);
  EXPECT_LE(v.message_stats().size(), kVisualizerMaxRecords);
  EXPECT_EQ(v.message_stats().back().message_id, "m" + std::to_string(kVisualizerMaxRecords + 9));
  EXPECT_LE(v.nodes().size(), kVisualizerMaxNodes);
  EXPECT_LE(v.topology().edges.size(), kVisualizerMaxEdges);
}

// Records are found by id across the drops that keep the log within its cap.
TEST(MeshVisualizer, AcknowledgementsFindTheirRecordAfterTheOldestAreDropped) {
  MeshVisualizer v;
  v.set_local_id("alice");
  // Sending a little over twice the cap makes sure that records are dropped well beyond the first
  // overflow, where positions noted earlier would no longer match.
  const std::size_t sends = kVisualizerMaxRecords * 2 + 5;
  for (std::size_t i = 0; i < sends; ++i) v.observe(sent("m" + std::to_string(i), "bob"), 1);
  const auto before = v.message_stats();
  // The oldest id is read from the log and not calculated, because how many records remain after a
  // drop is not fixed.
  const std::string oldest = before.front().message_id, newest = before.back().message_id;
  v.observe(delivered("m0", 7, 0), 50);  // dropped long ago
  v.observe(delivered(oldest, 8, 0), 60);
  v.observe(delivered(newest, 9, 0), 70);
  v.observe(sent(newest, "bob"), 80);  // tracked once
  const auto log = v.message_stats();
  ASSERT_EQ(log.size(), before.size());
  EXPECT_EQ(log.front().delivered, 60u);
  EXPECT_EQ(log.back().delivered, 70u);
  // Exactly two delivered records show that the acknowledgement for the dropped m0 did not land on
  // another record.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const DeliveryRecord& r) { return r.delivered.has_value(); }), 2);
  // A dropped id sent again is a new record at the end.
  v.observe(sent("m0", "bob"), 90);
  EXPECT_EQ(v.message_stats().back().message_id, "m0");
  EXPECT_FALSE(v.message_stats().back().delivered);
  // A log put in place from outside is found too.
  v.log() = {delivery(std::nullopt, 0)};
  // The id is changed directly in the log, so the lookup must not rely only on ids noted when
  // events were observed.
  v.log()[0].message_id = "x";
  v.observe(delivered("x", 1, 2), 100);
  EXPECT_EQ(v.message_stats()[0].hops, 2);
}

}  // namespace
}  // namespace kestrane::router
