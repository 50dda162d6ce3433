/*
 * Builds each history twice from one seed, so two OpLogs end up with the same changes, then sets a
 * pending transaction node on one of them and compares the version vectors that ensure_vv_for
 * returns from both. A table row sets the shape of the graph, dag_versions_build draws the
 * dependencies, and dag_versions_add turns each step into a change of one op. The comparison
 * starts at a head and then covers every node, stepping through both node maps together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/oplog/oplog.h"
#include "oplog_fixture.h"

// The version of every DAG node, worked out on a DAG held in memory, against
// the same DAG asked while a transaction is open, which takes the general
// walk over shared nodes.

namespace vorn {
namespace {

struct DagVersionsHistory {
  const char* name;
  int peers;
  int steps;
  std::uint32_t seed;
  bool chain;         // peers take turns, each on every head
  bool middle_deps;   // some deps fall inside a node, which cuts it
  bool merge_at_end;  // a last change on every peer's last op
};

// The histories use peer ids from 1 to at most 10, so the pending node of this peer cannot share
// an id with a real one.
constexpr PeerID kDagVersionsOutsider = 999;

// Advances the state modulo 2^32 and drops its low 8 bits. Both constants are odd, so the lowest
// bit of the state merely alternates, and callers that take the result % 2 would get no variety
// from it.
std::uint32_t dag_versions_next(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

void dag_versions_add(OpLog& log, PeerID peer, const Frontiers& deps, std::int64_t value) {
  Change c;
  // The peer's end counter is its next free one: 0 for its first change, then one more each time,
  // as a change holds a single op.
  c.id = ID{peer, log.dag().vv().get(peer)};
  c.deps = deps;
  c.lamport = *log.dag().frontiers_to_next_lamport(deps);
  c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(value)}, c.id.counter,
                testing::root(log, "m", ContainerType::map())});
  log.insert_new_change(c, false);
}

void dag_versions_build(OpLog& log, const DagVersionsHistory& h) {
  std::uint32_t state = h.seed;
  auto peer_of = [](int i) { return static_cast<PeerID>(i + 1); };
  for (int step = 0; step < h.steps; ++step) {
    const int p = h.chain ? step % h.peers : static_cast<int>(dag_versions_next(state) % h.peers);
    Frontiers deps;
    for (int q = 0; q < h.peers; ++q) {
      const Counter end = log.dag().vv().get(peer_of(q));
      if (end == 0) continue;
      // The peer's own last op is always a dependency, so its changes follow one another; in a
      // chain the same goes for every peer that has ops.
      if (q == p || h.chain) {
        deps.push(ID{peer_of(q), end - 1});
      } else if (dag_versions_next(state) % 2 == 0) {
        // With end = 5 the dependency is op 4, or, with middle_deps, in about a third of the draws
        // an op picked from 0 to 4.
        Counter at = end - 1;
        if (h.middle_deps && end > 1 && dag_versions_next(state) % 3 == 0)
          at = static_cast<Counter>(dag_versions_next(state) % static_cast<std::uint32_t>(end));
        deps.push(ID{peer_of(q), at});
      }
    }
    dag_versions_add(log, peer_of(p), deps, step);
  }
  if (h.merge_at_end) {
    Frontiers all;
    for (int q = 0; q < h.peers; ++q)
      if (Counter end = log.dag().vv().get(peer_of(q)); end > 0) all.push(ID{peer_of(q), end - 1});
    dag_versions_add(log, peer_of(0), all, -1);
  }
}

std::vector<std::pair<PeerID, Counter>> dag_versions_entries(const PersistentVersionVector& v) {
  std::vector<std::pair<PeerID, Counter>> out;
  v.for_each([&](PeerID p, Counter c) { out.emplace_back(p, c); });
  return out;
}

TEST(DagVersions, InMemoryWalkGivesWhatTheGeneralWalkGives) {
  const std::vector<DagVersionsHistory> histories = {
      {"two peers beside each other", 2, 300, 7, false, false, false},
      {"a chain deeper than the walk's room", 2, 90, 1, true, false, false},
      {"deps inside nodes", 4, 200, 42, false, true, false},
      {"a merge of more heads than a node's room", 10, 60, 5, false, false, true},
      {"a long chain of many peers merged", 9, 120, 3, true, true, true},
  };
  for (const DagVersionsHistory& h : histories) {
    OpLog fast(EngineArena{});
    OpLog general(EngineArena{});
    dag_versions_build(fast, h);
    dag_versions_build(general, h);
    general.dag().pending_txn_node() = DagNode{kDagVersionsOutsider, 0, 0, 1, {}, std::nullopt, false};
    // The loop below moves f along with g and tests only g against its end, so the sizes have to
    // match first.
    ASSERT_EQ(fast.dag().nodes().size(), general.dag().nodes().size()) << h.name;
    // The newest node first: its walk reaches furthest back.
    auto newest = [&](OpLog& log) { return log.dag().get_node(*log.dag().frontiers().ids().begin()); };
    EXPECT_EQ(dag_versions_entries(fast.dag().ensure_vv_for(newest(fast))),
              dag_versions_entries(general.dag().ensure_vv_for(newest(general))))
        << h.name;
    auto f = fast.dag().nodes().begin();
    for (auto g = general.dag().nodes().begin(); g != general.dag().nodes().end(); ++g, ++f) {
      ASSERT_EQ(f->first, g->first) << h.name;
      EXPECT_EQ(dag_versions_entries(fast.dag().ensure_vv_for(f->second)),
                dag_versions_entries(general.dag().ensure_vv_for(g->second)))
          << h.name << " at " << to_string(g->first);
    }
  }
}

}  // namespace
}  // namespace vorn
