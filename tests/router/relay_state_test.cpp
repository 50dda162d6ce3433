/*
 * Exercises the token budgets, peer limits, eviction order, battery scaling and counters that
 * govern relaying. Tests build a MeshRelayState from tunables() and a shared FakeEnv, then read
 * its budgets and queue directly. Budgets are lazy: they gain tokens only when a call passes in
 * the current time, so a test advances the clock first and refills afterwards. Relaying spends
 * from the shared and the biased budget together, while the battery reading reshapes only the
 * biased one.
 */
#include "router/mesh_relay_state.h"
#include "router/battery_gate.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "core/message_fixture.h"
#include "protocol_api/config/protocol_config.h"

namespace kestrane::router {
namespace {

using core::MessagePriority;

protocol::MeshRelayConfig tunables(float burst = 4, float rate = 1, float peer_burst = 2, float peer_rate = 1) {
  protocol::MeshRelayConfig c = protocol::host_default_config().mesh_relay;
  c.burst = burst;
  c.rate_per_sec = rate;
  c.peer_burst = peer_burst;
  c.peer_rate_per_sec = peer_rate;
  return c;
}

// The number n becomes the last byte of the message id, so a test can tell entries apart through
// bytes()[15]. due_ns is on the monotonic_ns() clock: at or before now the entry is due, later it
// is still waiting.
RelayQueueEntry entry(std::uint8_t n, MessagePriority p, std::uint64_t due_ns) {
  base::Uuid::Bytes16 b{};
  b[15] = n;
  core::Message m = core::testing::blank_message(core::MessageId(b), core::testing::user("a"),
                                                 core::testing::user("b"), core::testing::app("x"));
  m.priority = p;
  return RelayQueueEntry{std::move(m), {}, std::nullopt, std::nullopt, std::nullopt, due_ns};
}

struct RelayFixture : ::testing::Test {
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
};

// Forwarding is allowed only while taking one token would still leave the reserve. With burst 4
// and reserve 2 it stops at 2 tokens, because 2 - 1 falls below 2. With burst 1 and reserve 0.5 it
// is refused at once, since 1 - 1 is below 0.5, and the single token stays for hand-offs.
TEST_F(RelayFixture, ReserveLeavesTokensToHandOffs) {
  struct Case {
    float burst;
    float reserve;
    float spend_until_refused;  // tokens left when forwarding is first refused
  };
  for (const Case c : {Case{4, 2.0f, 2.0f}, Case{20, 5.0f, 5.0f}, Case{1, 0.5f, 1.0f}}) {
    // A refill rate of 0 keeps the token counts exact while the loop drains them.
    MeshRelayState s(env, tunables(c.burst, 0), "me");
    EXPECT_FLOAT_EQ(s.reserve(), c.reserve);
    EXPECT_FLOAT_EQ(s.shared_budget().tokens, c.burst);
    while (s.relay_budget_allows(env->monotonic_ns())) {
      ASSERT_TRUE(s.shared_budget().take());
      ASSERT_TRUE(s.biased_budget().take());
    }
    EXPECT_FLOAT_EQ(s.shared_budget().tokens, c.spend_until_refused) << c.burst;
  }
}

TEST_F(RelayFixture, BudgetsRefillLazilyUpToCapacity) {
  RelayBudget b = RelayBudget::full(4, 2, env->monotonic_ns());
  b.tokens = 0;
  // Half a second at 2 tokens per second adds exactly 1.
  env->advance_ms(500);
  b.refill(env->monotonic_ns());
  EXPECT_FLOAT_EQ(b.tokens, 1.0f);
  b.refill(env->monotonic_ns());  // same instant: nothing more
  EXPECT_FLOAT_EQ(b.tokens, 1.0f);
  // An hour would earn 7200 tokens, so this shows the cap at capacity 4.
  env->advance_ms(3'600'000);
  b.refill(env->monotonic_ns());
  EXPECT_FLOAT_EQ(b.tokens, 4.0f);
  // Negative settings are clamped to 0 and leave a budget that neither holds nor earns tokens.
  EXPECT_FLOAT_EQ(RelayBudget::full(-3, -1, 0).capacity, 0.0f);
  EXPECT_FLOAT_EQ(RelayBudget::full(-3, -1, 0).rate_per_sec, 0.0f);
}

TEST_F(RelayFixture, PeerBudgetsAreBoundedAndStartFull) {
  MeshRelayState s(env, tunables(4, 1, 2, 0), "me");
  const std::uint64_t now = env->monotonic_ns();
  EXPECT_TRUE(s.peer_budget_take("n0", now));
  EXPECT_TRUE(s.peer_budget_take("n0", now));
  EXPECT_FALSE(s.peer_budget_take("n0", now));
  // Fills the table to its bound of 256 peers. Each new peer starts with 2 tokens and spends one.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(s.peer_budget_take("n" + std::to_string(i), now));
  ASSERT_EQ(s.peer_budgets().size(), 256u);
  // Every entry but n0 holds one token; n0 holds none. The 257th evicts a fullest one.
  EXPECT_TRUE(s.peer_budget_take("newcomer", now));
  EXPECT_EQ(s.peer_budgets().size(), 256u);
  // Evicting a fullest entry loses the least state: a drained peer such as n0 can't regain a full
  // budget by being pushed out and coming back.
  EXPECT_TRUE(s.peer_budgets().contains("n0"));
  EXPECT_FLOAT_EQ(s.peer_budgets().at("newcomer").tokens, 1.0f);

  // A capacity of 0.5 never reaches the whole token that a take needs, so even a new peer is
  // refused.
  MeshRelayState thin(env, tunables(4, 1, 0.5f, 1), "me");
  EXPECT_FALSE(thin.peer_budget_take("n", now));
}

// Room is made only at the expense of a strictly lower priority. Waiting entries go before due
// ones, and among the waiting the lowest priority goes first. That order is entry 3, then 2, then
// 1, so a waiting Medium is given up before a due Low.
TEST_F(RelayFixture, MakeRoomEvictsOnlyLowerPriorityWaitingFirst) {
  MeshRelayState s(env, tunables(), "me");
  const std::uint64_t now = env->monotonic_ns();
  s.queue().push_back(entry(1, MessagePriority::Low, now - 1));         // already due
  s.queue().push_back(entry(2, MessagePriority::Medium, now + 1'000));  // waiting
  s.queue().push_back(entry(3, MessagePriority::Low, now + 1'000));     // waiting
  s.queue().push_back(entry(4, MessagePriority::High, now + 1'000));
  const std::string id3 = core::display_message_id(s.queue()[2].message.id);
  s.seen().check_and_insert(id3);

  EXPECT_FALSE(s.relay_queue_make_room(MessagePriority::Low, now));
  ASSERT_TRUE(s.relay_queue_make_room(MessagePriority::High, now));
  ASSERT_EQ(s.queue().size(), 3u);
  EXPECT_EQ(s.queue()[0].message.id.bytes()[15], 1);  // due Low stays while a waiting Low exists
  EXPECT_EQ(s.queue()[1].message.id.bytes()[15], 2);
  // The evicted id is also forgotten, so a later copy of that message isn't rejected as a
  // duplicate.
  EXPECT_FALSE(s.seen().contains(id3));
  EXPECT_EQ(s.counters().queue_evictions, 1u);

  ASSERT_TRUE(s.relay_queue_make_room(MessagePriority::High, now));  // the waiting Medium
  ASSERT_TRUE(s.relay_queue_make_room(MessagePriority::High, now));  // then the due Low
  EXPECT_FALSE(s.relay_queue_make_room(MessagePriority::High, now));
  ASSERT_EQ(s.queue().size(), 1u);
  EXPECT_EQ(s.queue()[0].message.priority, MessagePriority::High);
}

// The scale rises linearly from the floor at the 15 percent threshold to 1 at 100 percent. At 50
// percent it is 0.25 + 0.75 * (50 - 15) / (100 - 15), about 0.559. High relay priority gives the
// full scale whatever the level.
TEST_F(RelayFixture, BatteryBiasScale) {
  const protocol::RelayConfig normal{true, static_cast<std::uint8_t>(protocol::RelayPriority::Normal), 15};
  const protocol::RelayConfig high{true, static_cast<std::uint8_t>(protocol::RelayPriority::High), 15};
  struct Case {
    protocol::BatteryReading battery;
    protocol::RelayConfig relay;
    float expected;
  };
  const Case cases[] = {
      {{true, 50, false}, normal, 0.25f + 0.75f * 35.0f / 85.0f},
      {{true, 15, false}, normal, 0.25f},
      {{true, 5, false}, normal, 0.25f},
      {{true, 50, true}, normal, 1.0f},
      {{true, 50, false}, high, 1.0f},
      {{false, 0, false}, normal, 1.0f},
      {{true, 100, false}, normal, 1.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(battery_bias_scale(c.battery, c.relay, 0.25f), c.expected, 1e-5);
  EXPECT_NEAR(battery_bias_scale({true, 50, false}, normal, 0.25f), 0.559f, 1e-3);
}

TEST_F(RelayFixture, BiasRescalesTheBiasedBudget) {
  MeshRelayState s(env, tunables(20, 10), "me");
  // A level equal to the threshold yields the floor scale, 0.25.
  s.set_battery({true, 15, false}, {true, static_cast<std::uint8_t>(protocol::RelayPriority::Normal), 15});
  s.apply_battery_bias(env->monotonic_ns());
  EXPECT_FLOAT_EQ(s.biased_budget().capacity, 0.25f * 20);
  EXPECT_FLOAT_EQ(s.biased_budget().rate_per_sec, 0.25f * 10);
  // The budget held 20 tokens before; they must come down with the capacity, or the old surplus
  // could still be spent.
  EXPECT_FLOAT_EQ(s.biased_budget().tokens, 5.0f);
  EXPECT_FLOAT_EQ(s.shared_budget().capacity, 20.0f);
}

TEST_F(RelayFixture, StatsInReportingOrder) {
  MeshRelayState s(env, tunables(), "me");
  s.counters().frames_relayed = 1;
  s.counters().ttl_clamped = 12;
  s.queue().push_back(entry(1, MessagePriority::Low, 0));
  const MeshRelayStats st = s.stats();
  EXPECT_EQ(st.frames_relayed, 1u);
  EXPECT_EQ(st.queue_length, 1u);
  EXPECT_EQ(st.ttl_clamped, 12u);
  // One below the maximum plus 5 would wrap to 3; the counter has to stick at the maximum instead.
  std::uint64_t c = std::numeric_limits<std::uint64_t>::max() - 1;
  saturating_add(c, 5);
  EXPECT_EQ(c, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kestrane::router
