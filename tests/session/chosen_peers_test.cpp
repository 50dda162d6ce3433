#include "session/chosen_peers.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fake_env.h"
#include "persistence/persist_context.h"
#include "testing/memory_stores.h"

namespace kestrane::session {
namespace {

using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;

struct ChosenPeersScene {
  ChosenPeersScene() {
    ctx.state_store = &store;
    ctx.env = &env;
    protocol::RecordKey key{};
    key.fill(0x5C);
    ctx.record_key = key;
  }
  bool stored(const std::string& peer) const {
    return store.records.contains({std::string(kChosenPeersKeyType), peer});
  }

  base::FakeEnv env;
  MemoryProtocolStateStore store;
  persistence::PersistContext ctx;
};

// What the host chose comes back after a restart, sealed and written
// without a sync of its own; naming the peer again within a day writes
// nothing, later it refreshes the record; without a record key the choice
// holds for the run alone.
TEST(ChosenPeers, WhatTheHostChoseOutlivesARestart) {
  ChosenPeersScene s;
  ChosenPeers chosen;
  chosen.choose(s.ctx, "bob");
  EXPECT_TRUE(chosen.chosen("bob"));
  EXPECT_FALSE(chosen.chosen("carol"));
  ASSERT_TRUE(s.stored("bob"));
  EXPECT_TRUE(s.store.unawaited.contains({std::string(kChosenPeersKeyType), "bob"}));
  const base::Bytes& record = s.store.records.begin()->second;
  EXPECT_EQ(std::string(record.begin(), record.end()).find(std::to_string(s.env.wall_clock_ms())), std::string::npos)
      << "sealed";

  const int writes = s.store.calls(StoreOp::Store);
  s.env.advance_ms(kChosenPeerRewriteMs - 1);
  chosen.choose(s.ctx, "bob");
  EXPECT_EQ(s.store.calls(StoreOp::Store), writes) << "within a day";
  s.env.advance_ms(1);
  chosen.choose(s.ctx, "bob");
  EXPECT_EQ(s.store.calls(StoreOp::Store), writes + 1) << "a day on";

  ChosenPeers restarted;
  restarted.choose(s.ctx, "carol");
  restarted.restore(s.ctx);
  EXPECT_TRUE(restarted.chosen("bob"));
  EXPECT_TRUE(restarted.chosen("carol")) << "chosen before the stores came back";

  ChosenPeersScene unkeyed;
  unkeyed.ctx.record_key.reset();
  ChosenPeers run_only;
  run_only.choose(unkeyed.ctx, "dave");
  EXPECT_TRUE(run_only.chosen("dave"));
  EXPECT_FALSE(unkeyed.stored("dave"));
  unkeyed.ctx.record_key = s.ctx.record_key;
  run_only.choose(unkeyed.ctx, "dave");
  EXPECT_TRUE(unkeyed.stored("dave")) << "written once it can be";
}

// Past its bound the peer chosen longest ago goes, with its record; a
// record that does not read is passed over at the restore.
TEST(ChosenPeers, PastItsBoundThePeerChosenLongestAgoGoes) {
  ChosenPeersScene s;
  ChosenPeers chosen;
  for (std::size_t i = 0; i < kChosenPeersCapacity; ++i) {
    chosen.choose(s.ctx, "peer-" + std::to_string(i));
    s.env.advance_ms(1);
  }
  s.env.advance_ms(kChosenPeerRewriteMs);
  chosen.choose(s.ctx, "peer-0");  // refreshed: now the newest
  chosen.choose(s.ctx, "newcomer");
  EXPECT_EQ(chosen.size(), kChosenPeersCapacity);
  EXPECT_TRUE(chosen.chosen("peer-0"));
  EXPECT_FALSE(chosen.chosen("peer-1"));
  EXPECT_FALSE(s.stored("peer-1"));
  EXPECT_TRUE(chosen.chosen("newcomer"));

  s.store.records[{std::string(kChosenPeersKeyType), "peer-2"}] = base::Bytes{'{', '}'};
  ChosenPeers restarted;
  restarted.restore(s.ctx);
  EXPECT_FALSE(restarted.chosen("peer-2"));
  EXPECT_TRUE(restarted.chosen("peer-3"));
  EXPECT_EQ(restarted.size(), kChosenPeersCapacity - 1);
}

}  // namespace
}  // namespace kestrane::session
