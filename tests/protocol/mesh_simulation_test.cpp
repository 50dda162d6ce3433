// Twenty devices in one process, each a protocol core with the real
// reliability owners, joined by lossy in-memory links in a line and in a
// grid; devices leave and come back. Every message ends delivered once or
// reported failed, and the bounded tables stay within their caps.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/user_message_send.h"
#include "protocol_api/event/message_events.h"
#include "protocol_fakes.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"

namespace kestrane::protocol {
namespace {

constexpr int kDevices = 20;
// Simulated time per step. A frame crosses at most one link in a step, so this is also the least
// delay of a hop.
constexpr std::int64_t kStepMs = 100;

// Gives a core the real ack, retry and duplicate tables on the shared fake clock, with fakes in
// place of routing and transport.
class MeshFactory final : public ComponentFactory {
 public:
  explicit MeshFactory(std::shared_ptr<base::Env> env) : env_(std::move(env)) {}
  std::unique_ptr<RouteScorer> make_router(const DorsConfig&) override {
    return std::make_unique<testing::FakeRouter>();
  }
  std::unique_ptr<TransportSender> make_transport_sender(TransportRegistry& registry) override {
    auto s = std::make_unique<testing::FakeTransportSender>(registry);
    sender = s.get();
    return s;
  }
  std::unique_ptr<AckTracker> make_ack_manager(std::uint64_t timeout, std::uint64_t max) override {
    return std::make_unique<reliability::AckManager>(env_, timeout, static_cast<std::size_t>(max));
  }
  std::unique_ptr<RetrySchedule> make_retry_queue(const RetryConfig& c) override {
    return std::make_unique<reliability::RetryQueue>(env_, c);
  }
  std::unique_ptr<DuplicateFilter> make_deduplicator(const DedupConfig& c) override {
    return std::make_unique<reliability::Deduplicator>(env_, c);
  }
  // Borrowed from the core that owns the sender. It points to the last sender made, so a factory
  // shared by two cores would lose the first one's.
  testing::FakeTransportSender* sender = nullptr;

 private:
  std::shared_ptr<base::Env> env_;
};

// The hop limit of 16 exceeds the distances used here: at most four links on the line, seven
// between opposite corners of the grid. run() expects an outcome for each message within 90
// simulated seconds, so longer ack or retry times may need more steps there.
ProtocolConfig device_config(const std::string& id) {
  ProtocolConfig c = testing::valid_config();
  c.user_id = id;
  c.initial_ttl = 16;
  c.mesh_relay.max_ttl = 16;
  c.mesh_relay.dense_max_ttl = 16;
  c.mesh_relay.burst = 200.0f;
  c.mesh_relay.rate_per_sec = 100.0f;
  c.mesh_relay.peer_burst = 200.0f;
  c.mesh_relay.peer_rate_per_sec = 100.0f;
  c.ack.default_timeout_ms = 8'000;
  c.retry.max_retries = 3;
  c.retry.initial_delay_ms = 1'000;
  c.retry.max_delay_ms = 4'000;
  return c;
}

// One node of the mesh. relay and sender point at parts the core works with, kept so that the mesh
// can read and feed them. factory is declared before core, so the core is destroyed first.
struct Device {
  std::string id;
  std::unique_ptr<MeshFactory> factory;
  std::shared_ptr<relay::RelayModule> relay;
  std::unique_ptr<ProtocolCore> core;
  testing::FakeTransportSender* sender = nullptr;
  testing::EventLog log;
  bool present = true;
};

// Owns the devices, the links and the shared clock. adj says who is in range, present or not; the
// links in each sender are derived from it by relink(), which must run after a change of presence.
struct Mesh {
  Mesh(std::vector<std::set<int>> adjacency, std::uint32_t seed, double drop) : adj(std::move(adjacency)), rng(seed), drop_rate(drop) {
    for (int i = 0; i < kDevices; ++i) {
      auto d = std::make_unique<Device>();
      d->id = "dev" + std::to_string(i);
      d->factory = std::make_unique<MeshFactory>(env);
      const ProtocolConfig config = device_config(d->id);
      auto made = ProtocolCore::create(config, env, *d->factory,
                                       [&](ModuleContext& context) -> std::vector<std::shared_ptr<Module>> {
                                         d->relay = std::make_shared<relay::RelayModule>(
                                             env, context.config(), relay::RelayViews::from(context));
                                         return {d->relay};
                                       });
      if (!made) throw std::runtime_error(made.error().display());
      d->core = std::move(*made);
      d->sender = d->factory->sender;
      d->core->owners().events.on_event(d->log.listener());
      d->sender->carrier = TransportType::Ble;
      d->core->owners().transports.add_transport(TransportType::Ble,
                                                            std::make_shared<testing::FakeTransportLink>());
      if (!d->core->start()) throw std::runtime_error("start");
      devices.push_back(std::move(d));
    }
    // Needs the whole device list, so it waits until the loop is done.
    relink();
  }

  void relink() {
    for (int i = 0; i < kDevices; ++i) {
      auto& links = devices[i]->sender->links;
      // The old neighbours are remembered so that discovery is raised for new links only. When 7
      // leaves the line, 6 and 8 lose it from their lists and 7 loses both. On its return 6 and 8
      // discover 7 again and 7 discovers both, while unchanged links stay quiet.
      std::set<std::string> before;
      for (const auto& l : links) before.insert(l.peer_id);
      links.clear();
      devices[i]->sender->direct_links.clear();
      if (!devices[i]->present) continue;
      for (int j : adj[i]) {
        if (!devices[j]->present) continue;
        links.push_back(LinkNeighbor{devices[j]->id, -60, TransportType::Ble});
        devices[i]->sender->direct_links[devices[j]->id] = TransportType::Ble;
        if (!before.contains(devices[j]->id)) devices[i]->core->owners().edges.neighbor_discovered(devices[j]->id, TransportType::Ble);
      }
    }
  }

  int index_of(const std::string& id) const {
    for (int i = 0; i < kDevices; ++i)
      if (devices[i]->id == id) return i;
    return -1;
  }

  // A frame on the air from device i to peer: lost at random, or queued at the peer.
  void air(int i, const std::string& peer, core::Message m) {
    const int j = index_of(peer);
    // A peer out of reach takes no random draw and is not counted, so frames covers just what
    // could have been heard.
    if (j < 0 || !devices[j]->present || !adj[i].contains(j)) return;
    ++frames;
    // The draw is at least 0 and below 1, so a drop rate of 0 loses nothing.
    if (std::uniform_real_distribution<double>(0, 1)(rng) < drop_rate) {
      ++dropped;
      return;
    }
    // Names the last hop, not the author of the message, whose own sender field stays as it was.
    m.transport_peer_id = devices[i]->id;
    devices[j]->sender->inbound.emplace_back(TransportType::Ble, std::move(m));
  }

  // First puts on the air what was sent since the last step, then lets the devices receive and
  // tick. What a device relays in the second half waits for the next step, so the order of devices
  // in the loop gives no frame a second hop.
  void step() {
    for (int i = 0; i < kDevices; ++i) {
      auto* s = devices[i]->sender;
      auto sends = std::move(s->link_sends);
      s->link_sends.clear();
      auto direct = std::move(s->sent);
      s->sent.clear();
      s->sent_via.clear();
      // Checked after the queues are emptied: what an absent device had waiting is lost, not sent
      // on its return.
      if (!devices[i]->present) continue;
      for (auto& [peer, m] : sends) air(i, peer, std::move(m));
      // What the carrier took goes straight to a linked recipient only.
      for (auto& m : direct) {
        // Copied out first, since m is moved away in the call below.
        const std::string to = m.recipient.as_str();
        air(i, to, std::move(m));
      }
    }
    for (auto& d : devices) {
      if (!d->present) {
        d->sender->inbound.clear();
        continue;
      }
      while (d->core->receive_message()) {
      }
      (void)d->core->process_tick();
    }
    // One clock for the whole mesh, moved once the round is over, so devices in a round see the
    // same time.
    env->advance_ms(kStepMs);
  }

  // Covers absent devices too, whose tables are not emptied by the mesh while they are away.
  void check_caps() {
    for (auto& d : devices) {
      const auto& c = d->core->owners().config;
      EXPECT_LE(d->relay->relay_state().queue().size(), c.mesh_relay.queue_capacity) << d->id;
      EXPECT_LE(d->core->owners().send_road.outbox().outbox().size(), delivery::kOutboxCapacity) << d->id;
      EXPECT_LE(d->core->owners().send_road.acks().pending_count(), c.ack.max_pending_acks) << d->id;
      EXPECT_LE(d->core->owners().inbound.pending_decrypt_queue().total_count(),
                c.encryption.pending_queue.max_pending_global)
          << d->id;
      EXPECT_LE(d->relay->custody().stats().held_entries, c.custody.max_entries) << d->id;
    }
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  std::vector<std::set<int>> adj;
  std::mt19937 rng;
  double drop_rate;
  std::vector<std::unique_ptr<Device>> devices;
  std::uint64_t frames = 0, dropped = 0;
};

std::vector<std::set<int>> line() {
  std::vector<std::set<int>> adj(kDevices);
  // Both directions are entered, because air() looks the peer up in the sending device's own set.
  for (int i = 0; i + 1 < kDevices; ++i) {
    adj[i].insert(i + 1);
    adj[i + 1].insert(i);
  }
  return adj;
}

std::vector<std::set<int>> grid() {
  // Five wide and four deep. The column test keeps rows apart: 3 links to 4, but 4 does not link
  // to 5, as 4 % 5 + 1 is 5.
  constexpr int kWidth = 5;
  std::vector<std::set<int>> adj(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    if (i % kWidth + 1 < kWidth) {
      adj[i].insert(i + 1);
      adj[i + 1].insert(i);
    }
    if (i + kWidth < kDevices) {
      adj[i].insert(i + kWidth);
      adj[i + kWidth].insert(i);
    }
  }
  return adj;
}

// delivered and failed are the sender's view and exclude each other; hops is the receiver's.
struct Outcome {
  int sent = 0, delivered = 0, failed = 0;
  std::map<int, int> hops;  // hop count -> messages received
};

Outcome run(const char* name, std::vector<std::set<int>> adj, std::uint32_t seed, int max_distance,
            double drop = 0.3) {
  Mesh mesh(std::move(adj), seed, drop);
  // A generator of its own, so the loss draws don't shift the choice of endpoints: both line tests
  // use seed 7 and pick the same pairs.
  std::mt19937 pick(seed + 1);
  struct Sent {
    int from, to;
    MessageId id;
  };
  std::vector<Sent> sent;
  Outcome out;

  // 90 simulated seconds: the sends end after 3 and the churn after 6, which leaves the rest for
  // retries, acks and failure reports.
  for (int step = 0; step < 900; ++step) {
    // Thirty messages over the first three seconds, between devices at most max_distance apart.
    if (step < 30) {
      int from = 0, to = 0;
      // The sender has to be present, the recipient need not be. The distance is in device
      // numbers, which equals hops on the line; the grid test passes 20, which no pair exceeds.
      do {
        from = static_cast<int>(pick() % kDevices);
        to = static_cast<int>(pick() % kDevices);
      } while (from == to || std::abs(from - to) > max_distance || !mesh.devices[from]->present);
      auto id = send_user_message(mesh.devices[from]->core->owners().context, mesh.devices[to]->id, "hello " + std::to_string(step), {});
      EXPECT_TRUE(id) << name << ": " << (id ? "" : id.error().display());
      if (id) sent.push_back({from, to, *id});
    }
    // Devices leave and come back: 7 away from 1 s to 6 s, 12 from 1 s to 2 s, 15 from 2 s to 4 s.
    const std::map<int, std::vector<std::pair<int, bool>>> churn = {
        {10, {{7, false}, {12, false}}}, {20, {{12, true}, {15, false}}}, {40, {{15, true}}}, {60, {{7, true}}}};
    if (auto it = churn.find(step); it != churn.end()) {
      for (auto [dev, present] : it->second) mesh.devices[dev]->present = present;
      mesh.relink();
    }
    mesh.step();
    if (step % 100 == 0) mesh.check_caps();
  }
  mesh.check_caps();

  for (const Sent& s : sent) {
    ++out.sent;
    const std::string id = core::display_message_id(s.id);
    int received = 0;
    for (const auto& e : mesh.devices[s.to]->log.of<event::MessageReceived>()) {
      if (e.message_id != id) continue;
      ++received;
      ++out.hops[e.hop_count];
    }
    EXPECT_LE(received, 1) << name << ": " << id << " surfaced twice";
    bool delivered = false, failed = false;
    for (const auto& e : mesh.devices[s.from]->log.of<event::MessageDelivered>()) delivered |= e.message_id == id;
    for (const auto& e : mesh.devices[s.from]->log.of<event::MessageFailed>()) failed |= e.message_id == id;
    EXPECT_TRUE(delivered || failed) << name << ": " << id << " neither delivered nor reported failed";
    if (delivered) ++out.delivered;
    // If both were reported, delivery wins, so the two counts add up to sent once each message has
    // an outcome.
    if (failed && !delivered) ++out.failed;
  }
  std::printf("[%s] %d sent, %d delivered (%.0f%%), %d reported failed; %llu frames on the air, %llu dropped\n  hops:",
              name, out.sent, out.delivered, out.sent ? 100.0 * out.delivered / out.sent : 0.0, out.failed,
              static_cast<unsigned long long>(mesh.frames), static_cast<unsigned long long>(mesh.dropped));
  for (const auto& [h, n] : out.hops) std::printf(" %d:%d", h, n);
  std::printf("\n");
  return out;
}

TEST(MeshSimulation, LineOfTwentyWithLossAndChurn) {
  const Outcome o = run("line", line(), 7, 4);
  EXPECT_EQ(o.sent, 30);
  EXPECT_GT(o.delivered, 0);
  EXPECT_EQ(o.delivered + o.failed, o.sent);
}

// Without loss every message arrives and is acknowledged, churn or not.
TEST(MeshSimulation, LineWithoutLossDeliversEverything) {
  const Outcome o = run("line, no loss", line(), 7, 4, 0.0);
  EXPECT_EQ(o.delivered, o.sent);
}

TEST(MeshSimulation, GridOfTwentyWithLossAndChurn) {
  const Outcome o = run("grid", grid(), 11, kDevices);
  EXPECT_EQ(o.sent, 30);
  EXPECT_GT(o.delivered, 0);
  EXPECT_EQ(o.delivered + o.failed, o.sent);
  EXPECT_GT(o.hops.rbegin()->first, 1) << "some messages crossed more than one relay";
}

}  // namespace
}  // namespace kestrane::protocol
