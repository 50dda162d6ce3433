// Acknowledgements go back on the roads their messages came by: first to
// the neighbours that handed a copy over, and again on the road of each
// later hand-off the sender makes while it has heard nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delivery/ack_routing.h"
#include "protocol/protocol_fakes.h"
#include "protocol_api/message/mesh_resend.h"
#include "relay/relay_module.h"
#include "relay/return_roads.h"

namespace kestrane::relay {
namespace {

using namespace ::kestrane::protocol;
namespace testing = ::kestrane::protocol::testing;

core::Message return_road_ack(std::uint32_t n, const core::MessageId& acknowledged) {
  core::Message ack = testing::make_message(n, "alice");
  ack.sender = testing::user("zoe");
  ack.requires_ack = false;
  ack.metadata[delivery::kAckFor] = core::display_message_id(acknowledged);
  return ack;
}

TEST(ReturnRoads, KeepsTheFirstNeighboursAFrameCameFromUntilItsSenderHasLongStoppedHandingItOn) {
  ReturnRoads roads;
  const core::MessageId id = testing::make_id(1);
  roads.note(id, "p1", 0);
  roads.note(id, "p2", 10);
  roads.note(id, "p1", 20);
  for (const char* p : {"p3", "p4", "p5"}) roads.note(id, p, 30);
  EXPECT_EQ(roads.toward_sender(id, 40), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_TRUE(roads.toward_sender(testing::make_id(2), 40).empty());
  EXPECT_TRUE(roads.toward_sender(id, 30 + kReturnRoadKeepNs).empty());

  // Bounded: the road noted longest ago goes first.
  ReturnRoads full;
  for (std::uint32_t n = 0; n <= kReturnRoadsCapacity; ++n) full.note(testing::make_id(n + 10), "p", n);
  EXPECT_EQ(full.size(), kReturnRoadsCapacity);
  EXPECT_TRUE(full.toward_sender(testing::make_id(10), kReturnRoadsCapacity).empty());
  EXPECT_EQ(full.toward_sender(testing::make_id(11), kReturnRoadsCapacity), std::vector<std::string>{"p"});
}

// Each hand-off is answered once, numbered after it, so that neighbours
// that carried the acknowledgement before carry this copy too.
TEST(ReturnRoads, AnswersEachLaterHandOffOnceWithTheKeptAcknowledgement) {
  ReturnRoads roads;
  const core::MessageId id = testing::make_id(1);
  EXPECT_FALSE(roads.ack_to_hand_back(id, 2, 0)) << "no acknowledgement passed here";
  roads.keep_ack(id, return_road_ack(90, id), 0);
  const auto third = roads.ack_to_hand_back(id, 3, 1);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, testing::make_id(90));
  EXPECT_EQ(mesh_resend_of(*third), 4u);
  EXPECT_FALSE(roads.ack_to_hand_back(id, 3, 2)) << "the same hand-off again";
  EXPECT_FALSE(roads.ack_to_hand_back(id, 1, 2)) << "an earlier hand-off, late";
  EXPECT_EQ(mesh_resend_of(*roads.ack_to_hand_back(id, 5, 3)), 6u);
  EXPECT_FALSE(roads.ack_to_hand_back(id, 9, kReturnRoadKeepNs + 3)) << "kept no longer";
}

struct ReturnRoadRelay : testing::CoreFixture {
  ReturnRoadRelay() : CoreFixture(config()) {
    factory.transports->links = {{"p1", std::nullopt, TransportType::Ble},
                                 {"p2", std::nullopt, TransportType::Ble},
                                 {"p3", std::nullopt, TransportType::Ble},
                                 {"p4", std::nullopt, TransportType::Ble}};
  }
  static ProtocolConfig config() {
    ProtocolConfig c = testing::valid_config();
    c.user_id = "relay";
    c.relay.enabled = true;
    c.relay.priority = static_cast<std::uint8_t>(RelayPriority::Normal);
    c.mesh_relay.fanout = 1;
    c.mesh_relay.burst = 30.0f;
    c.mesh_relay.jitter_min = std::chrono::milliseconds(0);
    c.mesh_relay.jitter_max = std::chrono::milliseconds(0);
    c.mesh_relay.bias_max_handicap = std::chrono::milliseconds(0);
    return c;
  }
  // From alice to zoe, as its `handoff`-th hand-off.
  static core::Message data(std::uint32_t handoff) {
    core::Message m = testing::make_message(1, "zoe");
    m.ttl = 8;
    return with_mesh_resend(m, handoff);
  }
  std::vector<std::string> sends_of(const core::MessageId& id) const {
    std::vector<std::string> out;
    for (const auto& [peer, m] : factory.transports->link_sends)
      if (m.id == id) out.push_back(peer);
    return out;
  }
  void carry() {
    env->advance_ms(1);
    relay_module->forward_queued_frames(env->monotonic_ns());
  }
};

TEST(ReturnRoadRelay, AnAcknowledgementGoesBackFirstToTheNeighboursItsMessageCameFrom) {
  ReturnRoadRelay r;
  r.relay_module->admit(ReturnRoadRelay::data(0), TransportType::Ble, std::string("p2"));
  r.relay_module->admit(ReturnRoadRelay::data(0), TransportType::Ble, std::string("p3"));
  r.carry();
  r.factory.transports->link_sends.clear();

  const core::Message ack = return_road_ack(90, testing::make_id(1));
  r.relay_module->admit(ack, TransportType::Ble, std::string("p4"));
  r.carry();
  const std::vector<std::string> sent = r.sends_of(ack.id);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 2), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "p4"), 0) << "not back to where it came from";
}

TEST(ReturnRoadRelay, ALaterHandOffOfAnAcknowledgedMessageIsAnsweredOnItsRoad) {
  ReturnRoadRelay r;
  r.relay_module->admit(ReturnRoadRelay::data(0), TransportType::Ble, std::string("p2"));
  const core::Message ack = return_road_ack(90, testing::make_id(1));
  r.relay_module->admit(ack, TransportType::Ble, std::string("p4"));
  r.carry();
  r.factory.transports->link_sends.clear();

  // The sender heard nothing and hands the message on again, through p1.
  r.relay_module->admit(ReturnRoadRelay::data(3), TransportType::Ble, std::string("p1"));
  ASSERT_EQ(r.sends_of(ack.id), std::vector<std::string>{"p1"});
  const core::Message& back = r.factory.transports->link_sends.front().second;
  EXPECT_EQ(mesh_resend_of(back), 4u);
  // Another copy of that hand-off, from elsewhere, is not answered again.
  r.relay_module->admit(ReturnRoadRelay::data(3), TransportType::Ble, std::string("p3"));
  EXPECT_EQ(r.sends_of(ack.id).size(), 1u);
}

}  // namespace
}  // namespace kestrane::relay
