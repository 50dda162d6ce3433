// The link peer tables of the BLE and Wi-Fi Direct transports stay within
// their bound however many peers the host reports, and the manager lists and
// counts the peers of both links each once.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/fake_env.h"
#include "protocol_api/config/protocol_config.h"
#include "transport/ble_transport.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::transport {
namespace {

constexpr std::size_t kOfferedLinkPeers = 5000;

std::string link_peer_name(std::size_t i) { return "peer-" + std::to_string(i); }

// One link transport, driven through the call that reports a peer to it.
struct LinkTable {
  const char* name;
  std::size_t bound;
  std::function<std::shared_ptr<Transport>(std::shared_ptr<base::Env>)> make;
  std::function<bool(Transport&, const std::string&)> report;
  std::function<void(Transport&, const std::string&)> lose;
};

const LinkTable kLinkTables[] = {
    {"WifiDirect", kMaxWifiDirectStreams,
     [](std::shared_ptr<base::Env>) { return std::make_shared<WifiDirectTransport>("me"); },
     [](Transport& t, const std::string& p) { return static_cast<WifiDirectTransport&>(t).update_peer(p); },
     [](Transport& t, const std::string& p) { static_cast<WifiDirectTransport&>(t).remove_peer(p); }},
    {"Ble", kMaxBlePeers, [](std::shared_ptr<base::Env> env) { return std::make_shared<BleTransport>(env, "me"); },
     [](Transport& t, const std::string& p) {
       return static_cast<BleTransport&>(t).peer_discovered(BlePeer{p, -60});
     },
     [](Transport& t, const std::string& p) { static_cast<BleTransport&>(t).peer_lost(p); }},
};

TEST(LinkPeerTables, ThousandsOfPeersStayWithinTheBound) {
  for (const LinkTable& c : kLinkTables) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<base::FakeEnv>();
    std::shared_ptr<Transport> t = c.make(env);
    t->set_status(TransportStatus::Available);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kOfferedLinkPeers; ++i) kept += c.report(*t, link_peer_name(i)) ? 1 : 0;
    EXPECT_EQ(kept, c.bound);
    EXPECT_EQ(t->link_peer_count(), c.bound);
    EXPECT_EQ(t->connected_peers().size(), c.bound);
    EXPECT_TRUE(t->has_link_peer(link_peer_name(0)));
    EXPECT_TRUE(t->has_link_peer(link_peer_name(c.bound - 1)));
    EXPECT_FALSE(t->has_link_peer(link_peer_name(c.bound)));
    // A peer already kept is still taken when the table is full; a newcomer once one goes.
    EXPECT_TRUE(c.report(*t, link_peer_name(7)));
    EXPECT_FALSE(c.report(*t, "late"));
    c.lose(*t, link_peer_name(7));
    EXPECT_TRUE(c.report(*t, "late"));
    EXPECT_TRUE(t->has_link_peer("late"));
    EXPECT_FALSE(t->has_link_peer(link_peer_name(7)));
    EXPECT_EQ(t->link_peer_count(), c.bound);
    // A link that is not up has no peers to look up.
    t->set_status(TransportStatus::Unavailable);
    EXPECT_EQ(t->link_peer_count(), 0u);
    EXPECT_FALSE(t->has_link_peer("late"));
  }
}

TEST(LinkPeerTables, EmptyIdIsNoWifiDirectPeer) {
  WifiDirectTransport w("me");
  w.set_status(TransportStatus::Available);
  EXPECT_FALSE(w.update_peer(""));
  EXPECT_EQ(w.link_peer_count(), 0u);
}

TEST(LinkPeerTables, ManagerListsAndCountsEachPeerOnce) {
  auto env = std::make_shared<base::FakeEnv>();
  protocol::TransportRegistry registry{std::make_unique<router::DorsRouter>(env, protocol::host_default_config().dors)};
  TransportManager manager{env, registry, static_cast<router::DorsRouter&>(registry.router())};
  auto wifi = std::make_shared<WifiDirectTransport>("me");
  auto ble = std::make_shared<BleTransport>(env, "me");
  registry.add_transport(TransportType::WifiDirect, wifi);
  registry.add_transport(TransportType::Ble, ble);
  wifi->set_status(TransportStatus::Available);
  ASSERT_TRUE(ble->start());
  // Wi-Fi Direct holds peers 0..999, BLE 500..1499: 500 on both.
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_TRUE(wifi->update_peer(link_peer_name(i)));
  for (std::size_t i = 500; i < 1500; ++i) ASSERT_TRUE(ble->peer_discovered(BlePeer{link_peer_name(i), -50}));

  const std::vector<MeshLinkPeer> listed = manager.mesh_link_peers();
  ASSERT_EQ(listed.size(), 1500u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    ids.insert(listed[i].peer_id);
    EXPECT_EQ(listed[i].kind, i < 1000 ? TransportType::WifiDirect : TransportType::Ble) << i;
  }
  EXPECT_EQ(ids.size(), 1500u);
  EXPECT_EQ(manager.mesh_link_peer_count(), 1500u);
  EXPECT_EQ(manager.mesh_link_peer_ids().size(), 1500u);
  EXPECT_EQ(manager.direct_link_transport(link_peer_name(700)), TransportType::WifiDirect);
  EXPECT_EQ(manager.direct_link_transport(link_peer_name(1200)), TransportType::Ble);
  EXPECT_FALSE(manager.direct_link_transport(link_peer_name(1600)));
  EXPECT_TRUE(manager.can_answer_via(TransportType::Ble, link_peer_name(1200)));
  EXPECT_FALSE(manager.can_answer_via(TransportType::WifiDirect, link_peer_name(1200)));

  // Wi-Fi Direct down: only the BLE peers are left.
  wifi->set_status(TransportStatus::Unavailable);
  EXPECT_EQ(manager.mesh_link_peer_count(), 1000u);
  EXPECT_EQ(manager.mesh_link_peers().size(), 1000u);
  EXPECT_EQ(manager.direct_link_transport(link_peer_name(700)), TransportType::Ble);
}

}  // namespace
}  // namespace kestrane::transport
