/*
 * Exercises WifiDirectTransport through its public calls, with no radio involved: the tests play
 * the platform's part by setting the status, naming peers and handing in received bytes. Status
 * and peer list together decide what the transport reports and whether a send is accepted.
 * Accepted sends are queued as frames, which the tests pull out with get_next_message.
 */
#include "transport/wifi_direct_transport.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "transport/transport_fixture.h"

namespace kestrane::transport {
namespace {

using testing::message_to;

TEST(WifiDirect, ConnectingUntilAStreamIsProved) {
  WifiDirectTransport w("me");
  EXPECT_EQ(w.status(), TransportStatus::Unavailable);
  EXPECT_TRUE(w.start());
  EXPECT_EQ(w.status(), TransportStatus::Unavailable);  // start changes nothing
  // Available with no peer reads back as Connecting; the reported status depends on the peer list
  // too.
  w.set_status(TransportStatus::Available);
  EXPECT_EQ(w.status(), TransportStatus::Connecting);
  // An empty id does not count as a proved peer, so the status stays Connecting.
  w.update_peer("");
  EXPECT_EQ(w.status(), TransportStatus::Connecting);
  w.update_peer("bob");
  EXPECT_EQ(w.status(), TransportStatus::Available);
  EXPECT_TRUE(w.remove_peer("bob"));
  EXPECT_FALSE(w.remove_peer("bob"));
  EXPECT_EQ(w.status(), TransportStatus::Connecting);
  // Error is reported as set, even though the peer list is empty.
  w.set_status(TransportStatus::Error);
  EXPECT_EQ(w.status(), TransportStatus::Error);
}

TEST(WifiDirect, SendsOnlyOverProvedStreams) {
  WifiDirectTransport w("me");
  // bob is unproved here as well, so this text shows that status is checked before the peer.
  EXPECT_EQ(w.send(message_to("bob")).error().display(),
            "Transport not available: Wi-Fi Direct transport is not available");
  w.set_status(TransportStatus::Available);
  EXPECT_EQ(w.send(message_to("bob")).error().display(), "Peer not reachable: peer stream: no stream has proved bob");
  EXPECT_EQ(w.send_to_peer("carol", message_to("bob")).error().display(),
            "Peer not reachable: Wi-Fi Direct: carol is not a connected peer");
  int notified = 0;
  w.set_on_messages_available(std::make_shared<OutboundNotifier>([&] { ++notified; }));
  w.update_peer("bob");
  w.update_peer("carol");
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(w.send(message_to("bob", i)));
  // The explicit peer overrides the message's recipient: this frame is addressed to bob but its
  // target is carol.
  ASSERT_TRUE(w.send_to_peer("carol", message_to("bob", 9)));
  EXPECT_EQ(notified, 5);
  EXPECT_EQ(w.metrics().queue_depth, 5u);
  EXPECT_FLOAT_EQ(w.metrics().congestion, 0.25f);
  EXPECT_EQ(w.connected_peers(), (std::vector<LinkPeer>{{"bob", std::nullopt}, {"carol", std::nullopt}}));

  // value() unwraps the result; the optional inside it is empty once the queue is drained, which
  // ends the loop.
  std::vector<std::string> targets;
  while (auto u = w.get_next_message().value()) targets.push_back(u->target);
  EXPECT_EQ(targets, (std::vector<std::string>{"bob", "bob", "bob", "bob", "carol"}));
  EXPECT_EQ(w.metrics().queue_depth, 5u);  // taking frames leaves the figures alone
}

TEST(WifiDirect, LeavingAvailableEmptiesEverything) {
  WifiDirectTransport w("me");
  w.set_status(TransportStatus::Available);
  w.update_peer("bob");
  ASSERT_TRUE(w.send(message_to("bob")));
  // Fills the inbound side too, so the receive() check below has something to lose.
  ASSERT_TRUE(w.on_data_received(base::to_bytes(message_to("me").to_json())));
  w.set_status(TransportStatus::Disconnected);
  EXPECT_EQ(w.metrics().queue_depth, 0u);
  EXPECT_EQ(w.metrics().congestion, 0.0f);
  EXPECT_FALSE(w.get_next_message().value());
  EXPECT_FALSE(w.receive().value());
  EXPECT_TRUE(w.connected_peers().empty());
  // bob was dropped with the queues, so he must be proved again before Available shows.
  w.set_status(TransportStatus::Available);
  EXPECT_EQ(w.status(), TransportStatus::Connecting);

  WifiDirectTransport fresh("me");
  fresh.update_peer("bob");
  fresh.set_status(TransportStatus::Available);  // from Unavailable: nothing emptied
  EXPECT_EQ(fresh.status(), TransportStatus::Available);
  ASSERT_TRUE(fresh.stop());
  EXPECT_EQ(fresh.status(), TransportStatus::Disconnected);
}

TEST(WifiDirect, WireMarkedMessagesLeaveAsWireFrames) {
  WifiDirectTransport w("me");
  w.set_status(TransportStatus::Available);
  w.update_peer("bob");
  core::Message m = message_to("bob");
  m.use_wire_frame = true;
  ASSERT_TRUE(w.send(m));
  EXPECT_EQ(w.get_next_message().value()->data.front(), 0xF5);

  // The sink must exist before confirm_sent runs to capture its log line.
  base::log::CaptureSink logs;
  w.confirm_sent("x");
  EXPECT_EQ(logs.with_message("confirm_sent: transport has no confirmation loop; ignoring").size(), 1u);
}

}  // namespace
}  // namespace kestrane::transport
