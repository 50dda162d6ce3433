// The BLE and Wi-Fi Direct link-edge rules over real transports: which
// report brings a peer into reach, which puts it out of reach of every
// mesh link, and when the Wi-Fi Direct link rises and falls.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fake_env.h"
#include "transport/mesh_link_edges.h"

namespace kestrane::transport {
namespace {

// Each edge as one line: "+peer label", "-peer", "up", "down".
std::vector<std::string> edge_lines(const LinkEdges& edges) {
  std::vector<std::string> out;
  for (const LinkEdge& e : edges) {
    switch (e.kind) {
      case LinkEdge::Kind::InReach: out.push_back("+" + e.peer + " " + e.label); break;
      case LinkEdge::Kind::OutOfReach: out.push_back("-" + e.peer); break;
      case LinkEdge::Kind::Switched: out.push_back(e.switched->from ? "down" : "up"); break;
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

struct MeshLinkEdgesTest : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  BleTransport ble{env, "me"};
  WifiDirectTransport wifi{"me"};
  MeshLinks links{&ble, &wifi};
  MeshLinkEdges edges;
};

TEST_F(MeshLinkEdgesTest, BlePeersComeAndGoUnlessWifiDirectStillHasThem) {
  ble.set_status(TransportStatus::Available);
  EXPECT_EQ(edge_lines(edges.ble_peer_discovered(links, "p1", -40)), Lines{"+p1 BLE"});
  EXPECT_EQ(edges.ble_peer_discovered(links, "p1", -40)[0].rssi, -40);
  EXPECT_EQ(edge_lines(edges.ble_peer_discovered(links, "p2", -60)), Lines{"+p2 BLE"});
  EXPECT_EQ(edges.ble_peer_count(), 2u);
  EXPECT_TRUE(ble.has_link_peer("p1"));
  // p2 also has a Wi-Fi Direct stream: lost on BLE, still in reach.
  wifi.set_status(TransportStatus::Available);
  ASSERT_TRUE(wifi.update_peer("p2"));
  EXPECT_EQ(edge_lines(edges.ble_peer_lost(links, "p2")), Lines{});
  EXPECT_EQ(edge_lines(edges.ble_peer_lost(links, "never-there")), Lines{});
  EXPECT_EQ(edge_lines(edges.ble_peer_lost(links, "p1")), Lines{"-p1"});
  EXPECT_FALSE(ble.has_link_peer("p1"));

  // The link going away forgets every peer; those on Wi-Fi Direct stay in reach.
  edges.ble_peer_discovered(links, "p2", -60);
  edges.ble_peer_discovered(links, "p3", -60);
  EXPECT_EQ(edge_lines(edges.ble_status_changed(links, true)), Lines{});
  EXPECT_EQ(edge_lines(edges.ble_status_changed(links, false)), Lines{"-p3"});
  EXPECT_EQ(edges.ble_peer_count(), 0u);
  EXPECT_EQ(ble.status(), TransportStatus::Unavailable);
}

TEST_F(MeshLinkEdgesTest, ANewBlePeerPastTheBoundIsNoNeighbour) {
  for (std::size_t i = 0; i < kMaxBlePeers; ++i) edges.ble_peer_discovered(links, "p" + std::to_string(i), 0);
  EXPECT_TRUE(edges.ble_peer_discovered(links, "newcomer", 0).empty());
  EXPECT_EQ(edge_lines(edges.ble_peer_discovered(links, "p0", 0)), Lines{"+p0 BLE"});
  EXPECT_EQ(edges.ble_peer_count(), kMaxBlePeers);
}

TEST_F(MeshLinkEdgesTest, WifiDirectEdgesFollowThePeerCount) {
  EXPECT_EQ(edge_lines(edges.wifi_direct_status_changed(links, true)), Lines{});
  EXPECT_TRUE(edges.wifi_direct_connected());
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_connected(links, "p1")), (Lines{"up", "+p1 WiFiDirect"}));
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_connected(links, "p2")), Lines{"+p2 WiFiDirect"});
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_connected(links, "")), Lines{});  // refused by the table
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_disconnected(links, "never-there")), Lines{});
  // p1 is also a BLE peer: its stream goes, it stays in reach.
  edges.ble_peer_discovered(links, "p1", 0);
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_disconnected(links, "p1")), Lines{});
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_disconnected(links, "p2")), (Lines{"down", "-p2"}));

  // The link going down with peers connected: its edge, then each peer.
  edges.wifi_direct_peer_connected(links, "p3");
  edges.wifi_direct_peer_connected(links, "p1");
  EXPECT_EQ(edge_lines(edges.wifi_direct_status_changed(links, false)), (Lines{"down", "-p3"}));
  EXPECT_FALSE(edges.wifi_direct_connected());
  const LinkEdges up = edges.wifi_direct_peer_connected(links, "p5");
  EXPECT_EQ(edge_lines(up), Lines{"+p5 WiFiDirect"});  // the link is down: no rise yet
  const LinkEdges rise = edges.wifi_direct_status_changed(links, true);
  ASSERT_EQ(edge_lines(rise), Lines{"up"});
  EXPECT_EQ(rise[0].switched->to, "WiFiDirect");
  EXPECT_EQ(rise[0].switched->reason, "Connected to a Wi-Fi Direct peer");
}

TEST_F(MeshLinkEdgesTest, WithoutTheTransportsPeersAreStillNoted) {
  const MeshLinks none{};
  EXPECT_EQ(edge_lines(edges.ble_peer_discovered(none, "p1", 0)), Lines{"+p1 BLE"});
  EXPECT_EQ(edge_lines(edges.ble_peer_lost(none, "p1")), Lines{"-p1"});
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_connected(none, "p2")), Lines{"+p2 WiFiDirect"});
  EXPECT_EQ(edge_lines(edges.wifi_direct_peer_disconnected(none, "p2")), Lines{});
}

}  // namespace
}  // namespace kestrane::transport
