// Discovery across a random mesh of registries, messages delivered in the
// order they were sent.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "base/fake_env.h"
#include "protocol_api/event/service_events.h"
#include "services/service_registry.h"

namespace kestrane::services {
namespace {

struct MeshNode {
  std::string id;
  // Links are mutual: build() enters each one at both ends.
  std::set<std::string> links;
  std::unique_ptr<ServiceRegistry> registry;
  // Counts only the first arrival of the query; later copies are not added.
  int queries_handled = 0;
  int queries_sent = 0;
};

// Runs the whole exchange in one process: a deque stands for the network, and all registries share
// one fake clock.
class ServiceMeshTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void build(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < n; ++i) {
      auto& node = nodes_["node-" + std::to_string(i)];
      node.id = "node-" + std::to_string(i);
      node.registry = std::make_unique<ServiceRegistry>(env_);
    }
    auto link = [&](std::size_t a, std::size_t b) {
      const std::string x = "node-" + std::to_string(a), y = "node-" + std::to_string(b);
      // Self links are ignored and a repeated pair changes nothing in the sets, so the six extra
      // draws add at most six links.
      if (x == y) return;
      nodes_[x].links.insert(y);
      nodes_[y].links.insert(x);
    };
    // A random spanning tree keeps the mesh connected; a few extra links close loops.
    for (std::size_t i = 1; i < n; ++i) link(i, rng() % i);
    for (int extra = 0; extra < 6; ++extra) link(rng() % n, rng() % n);
  }

  // Breadth-first search from one node. emplace succeeds only on the first visit, which comes over
  // a shortest path, so the recorded distance is never overwritten.
  std::map<std::string, int> hop_distances(const std::string& from) {
    std::map<std::string, int> d{{from, 0}};
    std::deque<std::string> todo{from};
    while (!todo.empty()) {
      const std::string at = todo.front();
      todo.pop_front();
      for (const std::string& next : nodes_[at].links)
        if (d.emplace(next, d[at] + 1).second) todo.push_back(next);
    }
    return d;
  }

  base::FakeEnv env_;
  std::map<std::string, MeshNode> nodes_;
};

TEST_P(ServiceMeshTest, EveryNodeHandlesAQueryOnceWithinItsFanOut) {
  build(10, GetParam());
  // Each node but the origin offers one service of its own, so each should give the origin exactly
  // one discovery.
  for (auto& [id, node] : nodes_)
    if (id != "node-0") node.registry->register_service({"svc-" + id, "1", {}});

  struct InFlight {
    std::string from, to;
    OutgoingServiceMessage message;
  };
  // First in, first out matters: copies that travelled fewer links are handled first, which the
  // distance check below relies on.
  std::deque<InFlight> wire;
  std::size_t answer_sends = 0, query_sends = 0;
  auto post = [&](const std::string& from, const std::vector<OutgoingServiceMessage>& out) {
    for (const auto& m : out) {
      // A registry may address only direct neighbours, so an answer has to return link by link.
      ASSERT_TRUE(nodes_[from].links.contains(m.recipient)) << from << " -> " << m.recipient;
      if (m.content.starts_with(kDiscoveryQueryMarker)) {
        ++query_sends;
        ++nodes_[from].queries_sent;
      } else {
        ++answer_sends;
      }
      wire.push_back({from, m.recipient, m});
    }
  };

  MeshNode& origin = nodes_["node-0"];
  auto q = origin.registry->broadcast_discovery_query(
      origin.id, std::vector<std::string>(origin.links.begin(), origin.links.end()), std::nullopt);
  ASSERT_TRUE(q);
  post(origin.id, q->messages);
  std::map<std::string, std::uint8_t> discovered;
  while (!wire.empty()) {
    InFlight f = std::move(wire.front());
    wire.pop_front();
    MeshNode& node = nodes_[f.to];
    std::vector<std::string> neighbours;
    // The peer that delivered the message is left out of the neighbours offered to the registry.
    for (const std::string& l : node.links)
      if (l != f.from) neighbours.push_back(l);
    // Must be read before handle_message, which records the id and would make every arrival look
    // like a repeat.
    const bool fresh = !node.registry->has_seen_query(q->query_id);
    auto out = node.registry->handle_message(f.message.content, f.from, 0, node.id, neighbours);
    ASSERT_TRUE(out);
    if (f.message.content.starts_with(kDiscoveryQueryMarker) && fresh) ++node.queries_handled;
    post(node.id, out->outgoing);
    for (const auto& e : out->events) {
      // Relays pass answers on silently; only the node that asked raises events.
      ASSERT_EQ(node.id, origin.id);
      const auto& d = std::get<protocol::event::ServiceDiscovered>(e);
      // A second discovery of the same provider would mean that its answer was duplicated on the
      // way.
      EXPECT_TRUE(discovered.emplace(d.provider_peer_id, d.hop_count).second) << d.provider_peer_id;
    }
  }

  const auto distance = hop_distances(origin.id);
  for (const auto& [id, node] : nodes_) {
    if (id == origin.id) continue;
    EXPECT_EQ(node.queries_handled, 1) << id;
    EXPECT_LE(node.queries_sent, static_cast<int>(DISCOVERY_FORWARD_FANOUT)) << id;
    // Copies arrive in send order, so the first comes along a shortest path.
    ASSERT_TRUE(discovered.contains(id)) << id;
    EXPECT_EQ(discovered[id], distance.at(id)) << id;
  }
  std::size_t answer_legs = 0;
  // An answer from a provider d links away is sent d times: once by the provider and once by each
  // of the d - 1 relays between.
  for (const auto& [id, d] : distance) answer_legs += static_cast<std::size_t>(d);
  EXPECT_EQ(answer_sends, answer_legs);
  EXPECT_LE(query_sends, DISCOVERY_FORWARD_FANOUT * nodes_.size());
}

// Ten connected nodes are at most 9 links apart, within the 10-hop budget. A new seed can still
// fail the distance check if a node gets more onward neighbours than the fan-out, since some links
// then go unused.
INSTANTIATE_TEST_SUITE_P(Seeds, ServiceMeshTest, ::testing::Values(1u, 7u, 42u, 2024u));

}  // namespace
}  // namespace kestrane::services
