// Acknowledgements go back on the roads their messages came by: first to
// the neighbours that handed a copy over, and again on the road of each
// later hand-off the sender makes while it has heard nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/identifier.h"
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
  roads.note(id, "zoe", "p1", 0);
  roads.note(id, "zoe", "p2", 10);
  roads.note(id, "zoe", "p1", 20);
  for (const char* p : {"p3", "p4", "p5"}) roads.note(id, "zoe", p, 30);
  EXPECT_EQ(roads.toward_sender(id, 40), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_TRUE(roads.toward_sender(testing::make_id(2), 40).empty());
  EXPECT_TRUE(roads.toward_sender(id, 30 + kReturnRoadKeepNs).empty());

  // Bounded: the road noted longest ago goes first.
  ReturnRoads full;
  for (std::uint32_t n = 0; n <= kReturnRoadsCapacity; ++n) full.note(testing::make_id(n + 10), "zoe", "p", n);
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
  roads.keep_ack(id, return_road_ack(90, id), false, 0);
  const auto third = roads.ack_to_hand_back(id, 3, 1);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, testing::make_id(90));
  EXPECT_EQ(mesh_resend_of(*third), 4u);
  EXPECT_FALSE(roads.ack_to_hand_back(id, 3, 2)) << "the same hand-off again";
  EXPECT_FALSE(roads.ack_to_hand_back(id, 1, 2)) << "an earlier hand-off, late";
  EXPECT_EQ(mesh_resend_of(*roads.ack_to_hand_back(id, 5, 3)), 6u);
  EXPECT_FALSE(roads.ack_to_hand_back(id, 9, kReturnRoadKeepNs + 3)) << "kept no longer";
}

// Of an acknowledgement the road keeps its header and the fields an
// acknowledgement has, nothing else; a frame carrying more is no
// acknowledgement it hands back.
TEST(ReturnRoads, KeepsOnlyTheBareFormOfAnAcknowledgement) {
  const core::MessageId acked = testing::make_id(1);
  core::Message plain = return_road_ack(90, acked);
  plain.metadata["__ctrl_sig"] = std::string(88, 'A');
  plain.metadata["unknown"] = "dropped";
  plain.transport_peer_id = "p1";
  const auto bare = bare_acknowledgement(plain);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, plain.id);
  EXPECT_EQ(bare->sender, plain.sender);
  EXPECT_EQ(bare->timestamp, plain.timestamp);
  EXPECT_EQ(bare->metadata, (std::map<std::string, std::string>{{delivery::kAckFor, core::display_message_id(acked)},
                                                                 {"__ctrl_sig", std::string(88, 'A')}}));
  EXPECT_FALSE(bare->transport_peer_id);

  struct Case {
    const char* name;
    void (*carry)(core::Message&);
  };
  const Case refused[] = {
      {"content", [](core::Message& m) { m.content = std::string(128 * 1024, 'a'); }},
      {"binary content", [](core::Message& m) { m.binary_content = base::Bytes(16, 1); }},
      {"a reply", [](core::Message& m) { m.reply_to_msg = testing::make_id(7); }},
      {"a field past its length",
       [](core::Message& m) { m.metadata[delivery::kAckTransport] = std::string(kReturnRoadAckFieldBytes + 1, 'b'); }},
  };
  for (const Case& c : refused) {
    core::Message m = return_road_ack(91, acked);
    c.carry(m);
    EXPECT_FALSE(bare_acknowledgement(m)) << c.name;
  }
}

// Whatever a stranger makes it hold stays within the table's bytes: here
// acknowledgements whose every text is as long as it may be, each on a road
// of four neighbours with long names.
TEST(ReturnRoads, WhatItHoldsIsBoundedInBytes) {
  ReturnRoads roads;
  const std::string longest(core::kMaxIdentifierBytes, 'z');
  std::size_t most = 0;
  for (std::uint32_t n = 0; n < 3 * kReturnRoadsCapacity; ++n) {
    core::Message ack = return_road_ack(100'000 + n, testing::make_id(n));
    ack.sender = testing::user(longest);
    ack.recipient = testing::user(longest);
    ack.app_id = core::AppId::parse(longest).value();
    for (const char* key : {delivery::kAckHopCount, delivery::kAckTransport, "__ctrl_sig", "__ctrl_pk"})
      ack.metadata[key] = std::string(kReturnRoadAckFieldBytes, 'f');
    for (int hop = 0; hop < 4; ++hop) roads.note(testing::make_id(n), longest, std::to_string(hop) + longest, n);
    roads.keep_ack(testing::make_id(n), *bare_acknowledgement(ack), false, n);
    most = std::max(most, roads.bytes_held());
  }
  std::printf("return roads: %zu entries in %zu bytes at most (bound %zu)\n", roads.size(), most, kReturnRoadsMaxBytes);
  EXPECT_LE(most, kReturnRoadsMaxBytes);
  EXPECT_LT(roads.size(), kReturnRoadsCapacity);
  EXPECT_TRUE(roads.toward_sender(testing::make_id(0), 3 * kReturnRoadsCapacity).empty()) << "the oldest went";
}

// An acknowledgement its sender signed stands; one that is not signed, which
// anyone who saw the message's id can write, does not take its place.
TEST(ReturnRoads, ASignedAcknowledgementIsNotReplacedByAnUnsignedOne) {
  ReturnRoads roads;
  const core::MessageId id = testing::make_id(1);
  roads.keep_ack(id, return_road_ack(90, id), false, 0);
  roads.keep_ack(id, return_road_ack(91, id), true, 1);
  roads.keep_ack(id, return_road_ack(92, id), false, 2);
  const auto back = roads.ack_to_hand_back(id, 1, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, testing::make_id(91));
}

// Anyone who saw a frame's id can acknowledge it under a key of its own:
// only the acknowledgement of the recipient of the frame the road carried is
// kept there, signed or not, and one kept before the frame came by goes
// when it is someone else's.
TEST(ReturnRoads, OnlyTheRecipientsAcknowledgementIsKept) {
  const core::MessageId id = testing::make_id(1);
  core::Message strangers = return_road_ack(91, id);
  strangers.sender = testing::user("mallory");

  ReturnRoads roads;
  roads.note(id, "zoe", "p1", 0);
  roads.keep_ack(id, return_road_ack(90, id), false, 1);
  roads.keep_ack(id, strangers, true, 2);
  auto back = roads.ack_to_hand_back(id, 1, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, testing::make_id(90)) << "the recipient's unsigned one stands";

  ReturnRoads early;
  early.keep_ack(id, strangers, true, 0);
  early.note(id, "zoe", "p1", 1);
  EXPECT_FALSE(early.ack_to_hand_back(id, 1, 2)) << "the stranger's went as the frame came by";
  early.keep_ack(id, return_road_ack(92, id), true, 3);
  back = early.ack_to_hand_back(id, 2, 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, testing::make_id(92));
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

// A road is opened, and an acknowledgement kept, only for a frame its
// neighbour's budget paid for: a flood of acknowledgements of fresh ids
// from one neighbour leaves as many as its budget let through.
TEST(ReturnRoadRelay, OnlyWhatANeighboursBudgetPaidForIsKept) {
  ReturnRoadRelay r;
  for (std::uint32_t n = 0; n < 500; ++n)
    r.relay_module->admit(return_road_ack(1'000 + n, testing::make_id(5'000 + n)), TransportType::Ble,
                          std::string("p4"));
  const router::MeshRelayStats stats = r.relay_module->mesh_relay_stats();
  EXPECT_GT(stats.dropped_peer_rate_limited, 0u);
  EXPECT_EQ(r.relay_module->return_roads().size(), 500 - stats.dropped_peer_rate_limited);
  EXPECT_LE(r.relay_module->return_roads().size(), static_cast<std::size_t>(ReturnRoadRelay::config().mesh_relay.peer_burst));

  // A copy nobody paid for joins a road, and opens none.
  r.relay_module->admit(ReturnRoadRelay::data(0), TransportType::Ble, std::string("p2"));
  r.relay_module->admit(ReturnRoadRelay::data(0), TransportType::Ble, std::string("p3"));
  EXPECT_EQ(r.relay_module->return_roads().toward_sender(testing::make_id(1), r.env->monotonic_ns()),
            (std::vector<std::string>{"p2", "p3"}));
}

// An acknowledgement signed in its sender's name by a key that is not its
// sender's is carried on as any frame, but never handed back.
TEST(ReturnRoadRelay, AnAcknowledgementWhoseSignatureIsNotItsSendersIsNotHandedBack) {
  ReturnRoadRelay r;
  r.relay_module->admit(ReturnRoadRelay::data(0), TransportType::Ble, std::string("p2"));
  core::Message ack = return_road_ack(90, testing::make_id(1));
  ack.metadata["__ctrl_sig"] = std::string(88, 'A');
  ack.metadata["__ctrl_pk"] = std::string(44, 'A');
  r.relay_module->admit(ack, TransportType::Ble, std::string("p4"));
  r.carry();
  r.factory.transports->link_sends.clear();
  r.relay_module->admit(ReturnRoadRelay::data(3), TransportType::Ble, std::string("p1"));
  EXPECT_TRUE(r.sends_of(ack.id).empty());
}

}  // namespace
}  // namespace kestrane::relay
