/*
 * Checks three ways of reading an operation log: the causal walk over the changes between two
 * versions, the visit of a single container's ops below a target version, and the lookup of the
 * ops that a counter range touches in one change. The walk tests build a small log change by
 * change and drain the iterator into a list of Visit records. These are then compared with
 * versions that the log's DAG computes, or with counters worked out by hand. Later changes name
 * earlier ones as their dependencies, so the order in which a log is filled matters.
 */
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::A;
using test_support::B;
using test_support::C;

Change add(OpLog& log, PeerID peer, Frontiers deps, int n = 1, ContainerIdx* container = nullptr) {
  return testing::map_writes_on(log, peer, std::move(deps), n, 1, container);
}

// One step of the walk, copied out so that it outlasts the iterator. start may lie inside the
// change, and end may lie past it.
struct Visit {
  ID id;
  Counter start, end;
  VersionVector before;
};

std::vector<Visit> walk(OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv, VersionVector* common,
                        DiffMode* mode) {
  auto it = log.iter_changes_causally(from_vv, log.dag().vv_to_frontiers(from_vv), to_vv,
                                      log.dag().vv_to_frontiers(to_vv));
  if (common) *common = it.common_ancestor_vv;
  if (mode) *mode = it.mode;
  std::vector<Visit> out;
  while (auto step = it.iter.next()) out.push_back({step->change.change().id, step->start, step->end, *step->vv});
  return out;
}

TEST(CausalIter, EqualVersionsVisitNothing) {
  OpLog log(EngineArena{});
  add(log, A, {}, 3);
  VersionVector common;
  DiffMode mode{};
  auto steps = walk(log, log.vv(), log.vv(), &common, &mode);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(common, log.vv());
  EXPECT_EQ(static_cast<int>(mode), static_cast<int>(DiffMode::Checkout));
}

TEST(CausalIter, ModeBecomesImportWhenToIsGreater) {
  OpLog log(EngineArena{});
  add(log, A, {}, 2);
  add(log, B, Frontiers(ID{A, 1}));
  add(log, C, Frontiers(ID{A, 1}));
  // This version has two heads, B 0 and C 0. The next change of B builds on its own head alone,
  // yet the target still contains everything in from, and that is enough for Import.
  VersionVector from = *log.dag().frontiers_to_vv(Frontiers::from_ids({ID{B, 0}, ID{C, 0}}));
  add(log, B, Frontiers(ID{B, 0}));  // on one head alone
  DiffMode mode{};
  VersionVector common;
  walk(log, from, log.vv(), &common, &mode);
  EXPECT_EQ(static_cast<int>(mode), static_cast<int>(DiffMode::Import));
  // Empty target frontiers: Import only when to is strictly greater.
  auto it = log.iter_changes_causally(log.vv(), log.frontiers(), {}, {});
  EXPECT_EQ(static_cast<int>(it.mode), static_cast<int>(DiffMode::Checkout));
}

TEST(CausalIter, StepsThroughChangesOfOneNodeFromTheSpanStart) {
  OpLog log(EngineArena{});
  // Three changes of A that the DAG holds as one node, kept apart in the
  // store by distinct timestamps beyond the merge interval.
  for (int i = 0; i < 3; ++i) {
    Change c;
    c.id = ID{A, log.vv().get(A)};
    // The link to the change before lets the DAG keep one node for all three, which cover the
    // counters 0-1, 2-3 and 4-5.
    if (c.id.counter > 0) c.deps = Frontiers(ID{A, c.id.counter - 1});
    c.lamport = *log.dag().frontiers_to_next_lamport(c.deps);
    c.timestamp = 1000 * i;
    ContainerIdx m = testing::root(log, "m", ContainerType::map());
    for (int k = 0; k < 2; ++k) c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(k)}, c.id.counter + k, m});
    log.insert_new_change(c, false);
  }
  ASSERT_EQ(log.dag().nodes().size(), 1u);
  VersionVector from;
  // Ops 0 to 2 are known, so the walk starts at 3, the second op of the second change, and skips
  // the first change.
  from.set(A, 3);  // inside the second change
  auto steps = walk(log, from, log.vv(), nullptr, nullptr);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].id, (ID{A, 2}));
  EXPECT_EQ(steps[0].start, 3);
  EXPECT_EQ(steps[0].before.get(A), 2);  // the state before the change's first op
  EXPECT_EQ(steps[1].id, (ID{A, 4}));
  EXPECT_EQ(steps[1].start, 4);
  EXPECT_EQ(steps[1].end, 6);
}

// Every op between the common ancestors and the union is visited once, and
// every change after all it depends on.
TEST(CausalIter, RandomHistoriesAreWalkedInCausalOrder) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    OpLog log(EngineArena{});
    std::vector<ID> heads;
    // The empty version is included, so walks from nothing and to nothing can be drawn too.
    std::vector<VersionVector> versions{VersionVector{}};
    for (int i = 0; i < 30; ++i) {
      PeerID peer = 1 + rng() % 3;
      Frontiers deps;
      if (!heads.empty()) deps.push(heads[rng() % heads.size()]);
      if (!heads.empty() && rng() % 2) deps.push(heads[rng() % heads.size()]);
      // A peer's new change must follow its own last op, besides up to two random heads; shrinking
      // then drops dependencies that another already covers.
      if (Counter end = log.vv().get(peer); end > 0) deps.push(ID{peer, end - 1});
      Change c = add(log, peer, *log.dag().shrink_frontiers(deps), 1 + static_cast<int>(rng() % 3));
      heads.push_back(c.id_last());
      versions.push_back(*log.dag().frontiers_to_vv(Frontiers(c.id_last())));
    }
    for (int q = 0; q < 20; ++q) {
      const VersionVector& from = versions[rng() % versions.size()];
      const VersionVector& to = versions[rng() % versions.size()];
      VersionVector common;
      auto steps = walk(log, from, to, &common, nullptr);
      VersionVector merged = from;
      merged.merge(to);
      VersionVector seen = common;
      for (const Visit& v : steps) {
        // seen holds what has been applied so far, so a step must start at exactly the next
        // counter of its peer.
        ASSERT_EQ(v.start, seen.get(v.id.peer)) << "seed " << seed << ": a gap or a repeat";
        Change c = log.change_store().get_parsed_block(ID{v.id.peer, v.start})->change();
        auto deps_vv = log.dag().frontiers_to_vv(c.deps);
        // A step that begins inside its change passes this test whatever seen holds; the version
        // it carries must cover the dependencies in either case.
        ASSERT_TRUE(seen.ge(*deps_vv) || v.start > c.id.counter) << "seed " << seed << ": visited before its deps";
        EXPECT_TRUE(v.before.ge(*deps_vv));
        seen.set(v.id.peer, std::min(c.ctr_end(), v.end));
      }
      EXPECT_EQ(seen, merged) << "seed " << seed;
    }
  }
}

TEST(VisitContainerOps, CutsOpsAndRaisesTheVersion) {
  OpLog log(EngineArena{});
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  ContainerIdx other = testing::root(log, "o", ContainerType::map());
  add(log, A, {}, 2, &m);
  add(log, A, Frontiers(ID{A, 1}), 1, &other);
  add(log, B, Frontiers(ID{A, 2}), 2, &m);
  // The target takes all three ops of A but only the first of B's two. A 2 writes to the other
  // container: it is not reported, yet it counts in the version that B 0 sees, which has A at 3.
  VersionVector target;
  target.set(A, 3);
  target.set(B, 1);
  std::vector<std::pair<ID, VersionVector>> seen;
  visit_container_ops(log, target, m, [&](const VersionVector& vv, const RichOp& op) {
    seen.push_back({ID{op.peer, op.op.counter}, vv});
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, (ID{A, 0}));
  EXPECT_EQ(seen[1].first, (ID{A, 1}));
  EXPECT_EQ(seen[1].second.get(A), 1);
  EXPECT_EQ(seen[2].first, (ID{B, 0}));
  EXPECT_EQ(seen[2].second.get(A), 3);
}

// The ops a step overlaps, for steps that start and end at, inside, before
// and past the change's first and last ops.
TEST(OpsOverlapping, FindsTheOpsOfEveryStep) {
  OpLog log(EngineArena{});
  ContainerIdx t = testing::root(log, "t", ContainerType::text());
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  ContainerIdx u = testing::root(log, "u", ContainerType::text());
  Change c;
  c.id = ID{A, 10};
  // Counters 10-11, 12 and 13-15.
  c.ops.push(Op{ListOp(ListInsertText{{}, 0, 2, 0}), 10, t});
  c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(1)}, 12, m});
  c.ops.push(Op{ListOp(ListInsertText{{}, 0, 3, 0}), 13, u});
  ASSERT_EQ(c.ops.items().size(), 3u);
  struct Case {
    Counter s, e;
    std::size_t first, count;
  };
  // Ranges are half open and a touched op is returned whole: [11, 14) begins inside the first op
  // and ends inside the last, so all three come back, while [10, 12) stops before the op at 12.
  const Case cases[] = {{10, 16, 0, 3}, {8, 11, 0, 1}, {11, 16, 0, 3}, {11, 14, 0, 3}, {10, 12, 0, 1},
                        {12, 13, 1, 1}, {12, 16, 1, 2}, {13, 16, 2, 1}, {15, 16, 2, 1}, {15, 30, 2, 1},
                        {16, 20, 3, 0}};
  for (const Case& k : cases) {
    const std::string step = "[" + std::to_string(k.s) + ", " + std::to_string(k.e) + ")";
    std::span<const Op> got = ops_overlapping(c, k.s, k.e);
    EXPECT_EQ(got.size(), k.count) << step;
    // The position comes from the span's address within the change's ops. An empty result has no
    // op to locate, so just its size is checked.
    const auto at = got.empty() ? k.first : static_cast<std::size_t>(got.data() - c.ops.items().data());
    EXPECT_EQ(at, k.first) << step;
  }
}

}  // namespace
}  // namespace vorn
