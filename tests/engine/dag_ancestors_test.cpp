/*
 * Checks how the history graph finds what two versions share and which diff mode it picks for
 * going from one to the other. Remote changes are inserted straight into an op log, each with its
 * lamport worked out from its deps, so a dep must be in the log before the change that names it. A
 * small fixed graph covers the named cases, and random graphs are compared with an answer computed
 * from version vectors.
 */
#include <gtest/gtest.h>

#include <random>

#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::A;
using test_support::B;
using test_support::C;
constexpr PeerID D = 4, E = 5, kRootP = 6, kRootQ = 7;

// A remote change of `n` map sets by `peer` on the given deps.
Change add_remote(OpLog& log, PeerID peer, Frontiers deps, int n = 1) {
  Change c;
  // The peer's known end is its next counter, so successive calls for one peer continue its
  // history without a gap.
  c.id = ID{peer, log.vv().get(peer)};
  c.deps = std::move(deps);
  // Read from c.deps because `deps` has been moved from. The result is dereferenced unchecked, so
  // the deps must already be known.
  c.lamport = *log.dag().frontiers_to_next_lamport(c.deps);
  c.timestamp = 1;
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  for (int i = 0; i < n; ++i)
    c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(i)}, c.id.counter + i, m});
  log.insert_new_change(c, false);
  return c;
}

Frontiers F(std::initializer_list<ID> ids) { return Frontiers::from_ids(ids); }

// A0..A9; B0 and C0 on A9; D0 on {B0, C0}; E0 on B0 alone; P0 and Q0 roots.
struct AncestorDag : ::testing::Test {
  OpLog log{EngineArena{}};
  // The order matters: A comes before B and C, and both of those before D, because each lamport is
  // derived from deps already inserted.
  void SetUp() override {
    add_remote(log, A, {}, 10);
    add_remote(log, B, F({ID{A, 9}}));
    add_remote(log, C, F({ID{A, 9}}));
    add_remote(log, D, F({ID{B, 0}, ID{C, 0}}));
    add_remote(log, E, F({ID{B, 0}}));
    add_remote(log, kRootP, {});
    add_remote(log, kRootQ, {});
  }
};

TEST_F(AncestorDag, QuickAnswersAndGeneralSearch) {
  struct Case {
    const char* name;
    Frontiers from, to, common;
    // Linear is expected where one unbranched chain leads from `from` to `to`, as A3 to B0 does
    // through A4..A9. ImportGreaterUpdates is expected where `to` holds all of `from` but the way
    // has several heads or a merge. Checkout does not prove that `from` lies outside `to`: the
    // same-id and failed-attachment cases give it too.
    DiffMode mode;
  } cases[] = {
      {"to empty", F({ID{A, 3}}), {}, {}, DiffMode::Checkout},
      {"from empty, single chain to a root", {}, F({ID{A, 7}}), {}, DiffMode::Linear},
      {"from empty, a merge on the chain", {}, F({ID{D, 0}}), {}, DiffMode::ImportGreaterUpdates},
      {"from empty, two heads", {}, F({ID{B, 0}, ID{C, 0}}), {}, DiffMode::ImportGreaterUpdates},
      {"same id", F({ID{A, 4}}), F({ID{A, 4}}), F({ID{A, 4}}), DiffMode::Checkout},
      {"forward in one node", F({ID{A, 3}}), F({ID{A, 7}}), F({ID{A, 3}}), DiffMode::Linear},
      {"backward in one node", F({ID{A, 7}}), F({ID{A, 3}}), F({ID{A, 3}}), DiffMode::Checkout},
      {"child of another peer", F({ID{A, 9}}), F({ID{B, 0}}), F({ID{A, 9}}), DiffMode::Linear},
      {"child below the head", F({ID{A, 3}}), F({ID{B, 0}}), F({ID{A, 3}}), DiffMode::Linear},
      {"two heads on from", F({ID{A, 9}}), F({ID{B, 0}, ID{C, 0}}), F({ID{A, 9}}), DiffMode::ImportGreaterUpdates},
      {"concurrent siblings", F({ID{B, 0}}), F({ID{C, 0}}), F({ID{A, 9}}), DiffMode::Checkout},
      {"merge of both heads", F({ID{B, 0}, ID{C, 0}}), F({ID{D, 0}}), F({ID{B, 0}, ID{C, 0}}),
       DiffMode::ImportGreaterUpdates},
      // E0 builds on B0 alone: the new history does not reach every head.
      {"attachment fails", F({ID{B, 0}, ID{C, 0}}), F({ID{D, 0}, ID{E, 0}}), F({ID{A, 9}}), DiffMode::Checkout},
      {"no common op", F({ID{kRootP, 0}}), F({ID{kRootQ, 0}}), {}, DiffMode::Checkout},
  };
  for (const Case& c : cases) {
    auto [common, mode] = log.dag().find_common_ancestor(c.from, c.to);
    EXPECT_EQ(common, c.common) << c.name << ": " << debug_string(common);
    EXPECT_EQ(static_cast<int>(mode), static_cast<int>(c.mode)) << c.name;
  }
}

TEST_F(AncestorDag, SingleAncestorInclusionAndEdges) {
  VornDag& dag = log.dag();
  // The path through C0 joins the others only at A9.
  EXPECT_EQ(dag.find_single_common_ancestor(F({ID{D, 0}}), F({ID{E, 0}})), F({ID{A, 9}}));
  EXPECT_EQ(dag.find_single_common_ancestor(F({ID{B, 0}}), F({ID{C, 0}})), F({ID{A, 9}}));
  EXPECT_EQ(dag.find_single_common_ancestor(F({ID{kRootP, 0}}), F({ID{kRootQ, 0}})), Frontiers{});
  EXPECT_TRUE(dag.frontiers_include_all(F({ID{D, 0}}), {ID{A, 2}, ID{C, 0}}));
  EXPECT_FALSE(dag.frontiers_include_all(F({ID{D, 0}}), {ID{E, 0}}));
  // Peer 9 has no change in this log; an unknown id counts as not included and raises no error.
  EXPECT_FALSE(dag.frontiers_include_all(F({ID{D, 0}}), {ID{9, 0}}));
  EXPECT_TRUE(dag.frontiers_include_all(F({ID{D, 0}}), {}));
  EXPECT_FALSE(dag.borders_missing_history(ID{B, 0}));
  EXPECT_TRUE(dag.borders_missing_history(ID{9, 0}));

  // B0 has lamport 10, as A0..A9 take 0 to 9. Its dep names only A9, yet the span returned is the
  // whole run from A0 with length 10.
  auto spans = dag.dep_spans(NodeSpan{F({ID{A, 9}}), ID{B, 0}, 1, 10});
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].id, (ID{A, 0}));
  EXPECT_EQ((*spans)[0].len, 10u);
  EXPECT_EQ(dag.common_ancestor_frontiers(F({ID{B, 0}, ID{C, 0}})), F({ID{A, 9}}));
  EXPECT_EQ(dag.common_ancestor_frontiers(F({ID{D, 0}})), F({ID{D, 0}}));
}

TEST(CommonAncestorFrontiers, StyleStartKeepsItsEnd) {
  OpLog log(EngineArena{});
  ContainerIdx t = testing::root(log, "t", ContainerType::text());
  Change c;
  c.id = ID{A, 0};
  c.ops.push(Op{ListOp(ListStyleStart{0, 1, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{}}), 0, t});
  c.ops.push(Op{ListOp(ListStyleEnd{}), 1, t});
  log.insert_new_change(c, false);
  // Stopping at A0 would leave the style start without its end at A1, so the answer moves forward
  // to take in both.
  EXPECT_EQ(log.dag().common_ancestor_frontiers(Frontiers(ID{A, 0})), Frontiers(ID{A, 1}));
}

// Random histories of four peers: the answer must be the greatest version
// both hold, and a mode other than Checkout only when from lies in to.
TEST(CommonAncestors, MatchTheIntersectionOfRandomHistories) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    // The generator's output is fixed by the standard and is reduced with plain %, so a failing
    // seed replays the same history.
    std::mt19937 rng(seed);
    OpLog log(EngineArena{});
    std::vector<ID> ids;
    for (int i = 0; i < 40; ++i) {
      PeerID peer = 1 + rng() % 4;
      Frontiers deps;
      // Only the first change has no deps; later ones have at least one, so each history grows
      // from a single root.
      int n_deps = ids.empty() ? 0 : 1 + static_cast<int>(rng() % 2);
      for (int d = 0; d < n_deps; ++d) deps.push(ids[rng() % ids.size()]);
      // Deps must include the peer's own last op to continue its history.
      if (Counter end = log.vv().get(peer); end > 0) deps.push(ID{peer, end - 1});
      // Drops deps that another dep already covers. The picked ids are all in the log, so this
      // must succeed.
      auto shrunk = log.dag().shrink_frontiers(deps);
      ASSERT_TRUE(shrunk.has_value());
      Change c = add_remote(log, peer, *shrunk, 1 + static_cast<int>(rng() % 3));
      // Ids in the middle of a change are listed too, so later deps can fall inside a node and not
      // only at its end.
      for (Counter k = c.id.counter; k < c.ctr_end(); ++k) ids.push_back(ID{peer, k});
    }
    auto pick = [&] {
      Frontiers f;
      int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) f.push(ids[rng() % ids.size()]);
      return *log.dag().shrink_frontiers(f);
    };
    for (int q = 0; q < 60; ++q) {
      Frontiers from = pick(), to = pick();
      VersionVector fv = *log.dag().frontiers_to_vv(from), tv = *log.dag().frontiers_to_vv(to);
      VersionVector both;
      // The shared history is the smaller end for each peer: with ends 3 and 5 it is 3. Peers
      // missing from fv share nothing, so walking fv is enough.
      for (const auto& [p, c] : fv) both.set(p, std::min(c, tv.get(p)));
      Frontiers expected = log.dag().vv_to_frontiers(both);
      auto [common, mode] = log.dag().find_common_ancestor(from, to);
      auto got = log.dag().frontiers_to_vv(common);
      ASSERT_TRUE(got.has_value());
      // For Checkout it is enough that the answer lies within the shared history. It may be older
      // than the greatest shared version, as in the failed-attachment case, where B0 and C0 are
      // shared but A9 is returned.
      EXPECT_TRUE(both.ge(*got)) << "seed " << seed << " query " << q;
      if (mode != DiffMode::Checkout) {
        // Any other mode promises that `to` holds all of `from`, so the shared part must equal fv
        // and the answer must be exact.
        EXPECT_EQ(both, fv) << "seed " << seed << " query " << q << ": from does not lie in to";
        EXPECT_EQ(common, expected) << "seed " << seed << " query " << q;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
