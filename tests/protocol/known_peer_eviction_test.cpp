// A peer that leaves the known peers takes with it the mark of our key
// package sent to it and its relay admission budget, whichever road it
// leaves by: lost from its link, unseen for 1,800 s, or the least recently
// seen when a new peer arrives at capacity.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

// Records the peers whose key-package mark the core asked to forget.
class EvictionSessions final : public testing::SessionsStub {
 public:
  void forget_key_package_sent(const std::string& peer) override { forgotten.insert(peer); }
  std::set<std::string> forgotten;
};

struct EvictionFixture {
  std::shared_ptr<EvictionSessions> sessions = std::make_shared<EvictionSessions>();
  testing::CoreFixture f{testing::valid_config(), {sessions}};

  void discover(const std::string& peer) { f.core->owners().edges.neighbor_discovered(peer, std::nullopt); }
  bool known(const std::string& peer) const { return f.core->owners().peers.known_peers().contains(peer); }
  bool has_budget(const std::string& peer) const {
    return f.relay_module->relay_state().peer_budgets().contains(peer);
  }
};

TEST(KnownPeerEviction, EveryRoadOutOfTheKnownPeersTakesTheKeyPackageMarkAndTheRelayBudget) {
  const struct {
    const char* name;
    std::function<void(EvictionFixture&)> evict;
  } roads[] = {
      {"lost from its link", [](EvictionFixture& e) { e.f.core->owners().edges.peer_lost("bob"); }},
      {"unseen for longer than 1,800 s",
       [](EvictionFixture& e) {
         e.f.env->advance_ms(1'800'001);
         e.f.core->run_maintenance_pass();
       }},
      {"the least recently seen when a new peer arrives at capacity",
       [](EvictionFixture& e) {
         for (int i = 0; i < 999; ++i) {
           e.f.env->advance_ms(1);
           e.discover("peer-" + std::to_string(i));
         }
         ASSERT_EQ(e.f.core->owners().peers.known_peers().size(), 1'000u);
         e.discover("newcomer");
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    EvictionFixture e;
    e.discover("bob");
    ASSERT_TRUE(e.f.relay_module->relay_state().peer_budget_take("bob", e.f.env->monotonic_ns()));
    ASSERT_TRUE(e.known("bob") && e.has_budget("bob"));
    road.evict(e);
    EXPECT_FALSE(e.known("bob"));
    EXPECT_TRUE(e.sessions->forgotten.contains("bob"));
    EXPECT_FALSE(e.has_budget("bob"));
    EXPECT_EQ(e.sessions->forgotten.size(), 1u) << "nobody else was evicted";
  }
}

}  // namespace
}  // namespace kestrane::protocol
