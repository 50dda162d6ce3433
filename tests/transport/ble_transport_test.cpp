/*
 * Drives the BLE transport as its host would: report peers and their fragment sizes, send
 * messages, pull the outgoing fragments and hand in the received ones. A send is checked against
 * status, peer table and size limit before it is queued, and the frame is cut only when the host
 * pulls. Several tests rest on that gap, since the peer's size or the transport's status can
 * change in between. Leaving the Available status empties both the queue and the peer table, so
 * peers have to be reported again after a restart.
 */
#include "transport/ble_transport.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "transport/ble_fragment.h"
#include "transport/transport_fixture.h"

namespace kestrane::transport {
namespace {

using testing::id_text;
using testing::message_to;

// Starts a transport for each test and counts in notified how often it tells the host that there
// is something to pull. A failed start in SetUp keeps the test body from running.
struct BleFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  BleTransport ble{env, "me"};
  int notified = 0;

  void SetUp() override {
    ble.set_on_messages_available(std::make_shared<OutboundNotifier>([this] { ++notified; }));
    ASSERT_TRUE(ble.start());
  }
  // A message whose encoded frame is exactly `size` bytes (a wire frame when
  // JSON would already be longer).
  core::Message sized(const std::string& to, std::size_t size, std::uint8_t n = 1) {
    core::Message m = message_to(to, n);
    m.content.clear();
    m.use_wire_frame = size < 400;
    // Corrects the content by the difference between the wanted and the actual frame size, then
    // encodes again, since a longer content can also change the encoding around it. If an empty
    // message took 120 bytes, a size of 139 would add 19 characters. The check after the loop
    // catches a size that was never reached.
    for (int round = 0; round < 8; ++round) {
      const std::size_t now = encode_transport_frame(m).value().size();
      if (now == size) break;
      const std::size_t want = m.content.size() + size - now;
      m.content.assign(now > size ? m.content.size() - (now - size) : want, 'x');
    }
    EXPECT_EQ(encode_transport_frame(m).value().size(), size);
    return m;
  }
  // Pulls until the transport has nothing left, so the result can span several queued messages.
  std::vector<OutboundUnit> drain() {
    std::vector<OutboundUnit> out;
    while (auto u = ble.get_next_fragment().value()) out.push_back(std::move(*u));
    return out;
  }
};

// Without a reported size a peer gets 185-byte fragments. The fallback counter goes up once per
// message and not per fragment: two messages in three fragments give 2.
TEST_F(BleFixture, DefaultFragmentSizeAndFallbackCounter) {
  ble.peer_discovered({"bob", -60});
  ASSERT_TRUE(ble.send(sized("bob", 139)));
  auto one = drain();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].data.size(), 185u);
  EXPECT_EQ(one[0].target, "bob");
  ASSERT_TRUE(ble.send(sized("bob", 140, 2)));
  auto two = drain();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].data.size(), 185u);
  EXPECT_EQ(two[1].data.size(), 47u);
  EXPECT_EQ(ble.fragment_fallback_count(), 2u);

  // A peer outside the table is not counted.
  ASSERT_TRUE(ble.send_to_peer("bob", sized("carol", 100, 3)));
  drain();
  // The message names carol but travels over bob's link, and bob has no reported size, so the
  // count goes from 2 to 3.
  EXPECT_EQ(ble.fragment_fallback_count(), 3u);
}

TEST_F(BleFixture, PeerMtuReports) {
  ble.peer_discovered({"bob", -60});
  // A report above 512 is used as 512, the largest fragment the transport sends.
  ble.set_peer_mtu("bob", 600);
  ASSERT_TRUE(ble.send(sized("bob", 1'000)));
  for (const auto& u : drain()) EXPECT_LE(u.data.size(), 512u);
  EXPECT_EQ(ble.fragment_fallback_count(), 0u);

  ble.set_peer_mtu("bob", 185);
  ASSERT_TRUE(ble.send(sized("bob", 1'000, 2)));
  EXPECT_EQ(drain().front().data.size(), 185u);
  // A reported 185 equals the default but is still a known size, so it does not count as a
  // fallback.
  EXPECT_EQ(ble.fragment_fallback_count(), 0u);

  // 184 is one below the smallest size accepted. The report is counted and also removes the 185
  // stored before, so the next send falls back.
  ble.set_peer_mtu("bob", 184);
  EXPECT_EQ(ble.undersized_mtu_reports(), 1u);
  ASSERT_TRUE(ble.send(sized("bob", 1'000, 3)));
  drain();
  EXPECT_EQ(ble.fragment_fallback_count(), 1u);  // the stored size was dropped
  ble.set_peer_mtu("bob", 512);
  ble.clear_peer_mtu("bob");
  ASSERT_TRUE(ble.send(sized("bob", 1'000, 4)));
  EXPECT_EQ(drain().front().data.size(), 185u);
}

// Fills the size table to its bound. A new peer is then turned away without any error, and its
// fragments simply stay at 185 bytes.
TEST_F(BleFixture, PeerMtuTableIsBounded) {
  for (std::size_t i = 0; i < kMaxPeerMtus; ++i) ble.set_peer_mtu("p" + std::to_string(i), 512);
  ble.peer_discovered({"bob", -60});
  ble.peer_discovered({"p0", -60});
  // A newcomer past the bound keeps the default size; a stored peer still updates.
  ble.set_peer_mtu("bob", 512);
  ble.set_peer_mtu("p0", 300);
  ASSERT_TRUE(ble.send(sized("bob", 1'000)));
  EXPECT_EQ(drain().front().data.size(), 185u);
  ASSERT_TRUE(ble.send(sized("p0", 1'000, 2)));
  EXPECT_EQ(drain().front().data.size(), 300u);
  // Removing one entry makes room, so the same report for bob that had no effect before is now
  // stored.
  ble.clear_peer_mtu("p1");
  ble.set_peer_mtu("bob", 512);
  ASSERT_TRUE(ble.send(sized("bob", 1'000, 3)));
  EXPECT_EQ(drain().front().data.size(), 512u);
}

// Tells two causes of the same kind of error apart. With no peers at all the recipient is just out
// of reach, and nothing is logged or counted; with other peers connected, the send is counted and
// a warning is logged.
TEST_F(BleFixture, RecipientNotAmongPeers) {
  base::log::CaptureSink logs;
  auto lonely = ble.send(message_to("bob"));
  ASSERT_FALSE(lonely);
  EXPECT_EQ(lonely.error().display(), "Peer not reachable: BLE: no connected peer for recipient bob");
  EXPECT_EQ(ble.recipient_not_among_peers_count(), 0u);
  EXPECT_TRUE(logs.records().empty());

  ble.peer_discovered({"p1", -50});
  ble.peer_discovered({"p2", -70});
  auto keyed = ble.send(message_to("bob"));
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().kind(), TransportError::Kind::PeerNotReachable);
  EXPECT_EQ(ble.recipient_not_among_peers_count(), 1u);
  auto warn = logs.with_message(
      "ble: send recipient is not among the connected BLE peers while other peers are connected — likely a "
      "recipient↔device-id keying mismatch; this send will fall back off BLE");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("connected_peers"), "2");

  // Here the caller names the link peer itself, so a miss does not add to the counter for
  // recipients.
  auto peer = ble.send_to_peer("zed", message_to("bob"));
  EXPECT_EQ(peer.error().display(), "Peer not reachable: BLE: zed is not a connected peer");
  EXPECT_EQ(ble.recipient_not_among_peers_count(), 1u);
}

// Bob was never reported as a peer, yet the error is about the status: availability is checked
// before the peer table.
TEST_F(BleFixture, NotAvailableNamesTheStatus) {
  ble.set_status(TransportStatus::Connecting);
  auto r = ble.send(message_to("bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transport not available: BLE transport is not available (status: Connecting)");
  EXPECT_EQ(ble.send_to_peer("bob", message_to("bob")).error().kind(), TransportError::Kind::NotAvailable);
}

TEST_F(BleFixture, QueueFiguresAndOneMessageCutPerCall) {
  ble.peer_discovered({"bob", -60});
  ASSERT_TRUE(ble.send(sized("bob", 300, 1)));
  ASSERT_TRUE(ble.send(sized("bob", 300, 2)));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(ble.metrics().queue_depth, 2u);
  // Two queued messages give 0.04, that is 0.02 for each.
  EXPECT_FLOAT_EQ(ble.metrics().congestion, 0.04f);
  auto first = ble.get_next_fragment().value();
  ASSERT_TRUE(first);
  // The first message was cut into three: two still wait, with the second message.
  EXPECT_EQ(ble.metrics().queue_depth, 3u);
  EXPECT_EQ(parse_fragment(first->data)->message_id, id_text(message_to("bob", 1)));
  // Two fragments are left of the first message and the second yields three, which makes five.
  EXPECT_EQ(drain().size(), 5u);
  EXPECT_EQ(ble.metrics().queue_depth, 0u);
}

// Fragments are cut as the host pulls them; what it gets is still the
// whole cut of each frame, in order, and leaving Available in the middle of
// a message drops the rest of it.
TEST_F(BleFixture, PulledFragmentsAreTheFramesCut) {
  ble.peer_discovered({"bob", -60});
  const core::Message first = sized("bob", 700, 1);
  const core::Message second = sized("bob", 300, 2);
  ASSERT_TRUE(ble.send(first));
  ASSERT_TRUE(ble.send(second));
  const base::Bytes frame = encode_transport_frame(first).value();
  const auto want = write_fragments(frame, id_text(first), 185).value();
  // 700 bytes fill five payloads of 139 and leave 5 bytes for a sixth fragment.
  ASSERT_EQ(want.size(), 6u);
  std::vector<OutboundUnit> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto u = ble.get_next_fragment().value();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->target, "bob");
    EXPECT_EQ(u->data, want[i]) << i;
    // An uncut message counts as one however many fragments it will yield, so the depth runs from
    // 6 after the first pull down to 1 after the sixth.
    EXPECT_EQ(ble.metrics().queue_depth, want.size() - 1 - i + 1);  // the rest, and the second message
  }
  ASSERT_TRUE(ble.send(sized("bob", 700, 3)));
  ASSERT_TRUE(ble.get_next_fragment().value());  // the second message's first fragment
  // Two fragments of the second message and the whole third message are waiting at this point;
  // stopping must drop them all.
  ASSERT_TRUE(ble.stop());
  EXPECT_EQ(ble.metrics().queue_depth, 0u);
  ASSERT_TRUE(ble.start());
  EXPECT_FALSE(ble.get_next_fragment().value());
  ble.peer_discovered({"bob", -60});
  ASSERT_TRUE(ble.send(first));
  auto again = drain();
  ASSERT_EQ(again.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(again[i].data, want[i]) << i;
}

// A frame more than 512 fragments long is refused when it is sent, so the
// manager can still fall back, instead of being dropped when the host pulls.
TEST_F(BleFixture, TooLargeForBleIsRefusedAtSend) {
  ble.peer_discovered({"bob", -60});
  // The limit comes from the peer's fragment size: 512 fragments of 139 bytes carry 71,168, one
  // byte less than this frame. A refused message is not queued and the host is not notified.
  auto big = ble.send(sized("bob", 71'169));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), TransportError::Kind::MessageTooLarge);
  EXPECT_EQ(big.error().display(), "Message too large: 71169 bytes exceeds limit of 71168 bytes");
  EXPECT_EQ(ble.metrics().queue_depth, 0u);
  EXPECT_EQ(notified, 0);
  ASSERT_TRUE(ble.send(sized("bob", 71'168)));
  EXPECT_EQ(drain().size(), 512u);

  ble.set_peer_mtu("bob", 512);
  EXPECT_TRUE(ble.send(sized("bob", 71'169, 2)));  // 153 fragments of 512
  EXPECT_EQ(drain().size(), 153u);
}

// At 512 bytes per fragment the large frame needs 215 fragments and is accepted. Once the size is
// cleared it would need 720 at 185, which shows only when it is cut. The pull reports the error
// once, and the next pull goes on with the following message.
TEST_F(BleFixture, ShrunkMtuAfterSendDropsOnlyThatMessage) {
  ble.peer_discovered({"bob", -60});
  ble.set_peer_mtu("bob", 512);
  ASSERT_TRUE(ble.send(sized("bob", 100'000, 1)));
  ASSERT_TRUE(ble.send(sized("bob", 100, 2)));
  ble.clear_peer_mtu("bob");
  auto r = ble.get_next_fragment();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kTooManyFragments);
  auto next = ble.get_next_fragment().value();
  ASSERT_TRUE(next);
  EXPECT_EQ(parse_fragment(next->data)->message_id, id_text(message_to("bob", 2)));
}

TEST_F(BleFixture, ConnectedPeersAndStatusChanges) {
  ble.peer_discovered({"bob", -60});
  ble.peer_discovered({"bob", -40});  // replaces the earlier report
  EXPECT_EQ(ble.connected_peers(), (std::vector<LinkPeer>{{"bob", -40}}));
  ASSERT_TRUE(ble.send(message_to("bob")));
  // Leaves an inbound message open with one of its three fragments, so the status change happens
  // with queue, peer table and reassembler all in use.
  ASSERT_TRUE(ble.on_fragment_received(write_fragments(base::Bytes(300, 1), "x", 185).value()[0]));

  ble.set_status(TransportStatus::Error);
  EXPECT_TRUE(ble.connected_peers().empty());
  ble.set_status(TransportStatus::Available);
  EXPECT_TRUE(ble.connected_peers().empty());  // leaving Available emptied the table
  EXPECT_EQ(ble.metrics().queue_depth, 0u);
  EXPECT_FALSE(ble.get_next_fragment().value());

  // This transport is never started, so it moves from Unavailable through Connecting to Available
  // and keeps its peer on the way. Only leaving Available empties the table.
  BleTransport idle(env, "me");
  idle.peer_discovered({"bob", -60});
  idle.set_status(TransportStatus::Connecting);  // from Unavailable: nothing is emptied
  idle.set_status(TransportStatus::Available);
  EXPECT_EQ(idle.connected_peers().size(), 1u);
  ASSERT_TRUE(idle.stop());
  EXPECT_EQ(idle.status(), TransportStatus::Disconnected);
  idle.set_status(TransportStatus::Available);
  EXPECT_TRUE(idle.connected_peers().empty());

  ble.peer_discovered({"bob", -60});
  ble.set_peer_mtu("bob", 512);
  ble.peer_lost("bob");
  ble.peer_discovered({"bob", -60});
  ASSERT_TRUE(ble.send(sized("bob", 1'000, 5)));
  EXPECT_EQ(drain().front().data.size(), 185u);  // the lost peer's size went with it
}

// Runs a message through the receiving side. The 400-byte frame makes three fragments, hence two
// log lines for "more needed" and one for completion.
TEST_F(BleFixture, InboundFragmentsBecomeMessages) {
  base::log::CaptureSink logs;
  const core::Message m = sized("me", 400);
  auto frame = encode_transport_frame(m).value();
  auto fragments = write_fragments(frame, id_text(m), 185).value();
  for (const auto& f : fragments) ASSERT_TRUE(ble.on_fragment_received_from(f, "link-1"));
  auto got = ble.receive().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, m.id);
  EXPECT_EQ(got->transport_peer_id, "link-1");
  EXPECT_EQ(logs.with_message("Complete message assembled from fragments (with peer identity)").size(), 1u);
  EXPECT_EQ(logs.with_message("Fragment received, more needed for complete message").size(), 2u);

  // An empty link name counts as no identity, so the delivered message carries no peer id. The
  // same message is delivered a second time, so repeats are not filtered at this level.
  for (const auto& f : fragments) ASSERT_TRUE(ble.on_fragment_received_from(f, ""));
  got = ble.receive().value();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->transport_peer_id);

  // A fragment that cannot be parsed is logged and dropped, but the call still reports success to
  // the host.
  EXPECT_TRUE(ble.on_fragment_received(base::Bytes{'K', 'T'}));
  EXPECT_EQ(logs.with_message("Error processing fragment, dropping bad fragment").size(), 1u);
  EXPECT_FALSE(ble.receive().value());
}

// The listener calls back into the transport, which would hang if the transport still held its
// lock. The three bytes it passes are not a valid fragment, so they open no assembly and cause no
// further eviction.
TEST_F(BleFixture, EvictionListenerIsCalledOutsideTheLock) {
  std::vector<std::string> evicted;
  ble.set_eviction_listener(std::make_shared<protocol::EvictionListener>([&](const std::string& id, std::uint8_t) {
    evicted.push_back(id);
    EXPECT_TRUE(ble.on_fragment_received(base::Bytes{1, 2, 3}));  // re-entry does not deadlock
  }));
  // Each frame needs two fragments and only the first is delivered, so 64 messages stay open and
  // the 65th forces one out.
  for (int i = 0; i < 65; ++i) {
    base::Bytes frame(300, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(ble.on_fragment_received(write_fragments(frame, "id-" + std::to_string(i), 185).value()[0]));
  }
  EXPECT_EQ(evicted.size(), 1u);
  EXPECT_EQ(ble.metrics().messages_failed, 1u);
  ble.set_eviction_listener(nullptr);
  // Five more messages force out five more. They still count as failed (1 + 5 = 6), but the
  // removed listener no longer hears of them.
  for (int i = 65; i < 70; ++i)
    ASSERT_TRUE(ble.on_fragment_received(write_fragments(base::Bytes(300, 1), "id-" + std::to_string(i), 185).value()[0]));
  EXPECT_EQ(evicted.size(), 1u);
  EXPECT_EQ(ble.metrics().messages_failed, 6u);
}

}  // namespace
}  // namespace kestrane::transport
