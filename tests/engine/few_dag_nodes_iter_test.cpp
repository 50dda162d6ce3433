#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "engine/oplog/causal_iter.h"
#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::A;
using test_support::B;
using test_support::C;

// A change of `n` map writes on the given deps; distinct timestamps keep a
// peer's changes apart in the store when the DAG joins them in one node.
Change few_nodes_change(OpLog& log, PeerID peer, Frontiers deps, int n) {
  return testing::map_writes_on(log, peer, std::move(deps), n, 1000 * (log.vv().get(peer) + 1));
}

struct FewNodesStep {
  ID change;
  Counter start, end;
  VersionVector before;
};

std::vector<FewNodesStep> few_nodes_steps(CausalChangeIter& it) {
  std::vector<FewNodesStep> out;
  while (auto step = it.next()) out.push_back({step->change.change().id, step->start, step->end, *step->vv});
  return out;
}

// The steps over few nodes against the general iteration's: the same
// changes and counters in the same order, each with the same version.
// Returns whether the few-node iteration took the walk.
bool few_nodes_agree(OpLog& log, const VersionVector& from, const VersionVector& to, const std::string& what) {
  // A version left from an earlier walk: every step must overwrite it.
  auto room = std::make_shared<VersionVector>(test_support::vv({{A, 99}, {B, 99}, {C, 99}, {7, 5}}));
  std::optional<CausalChangeIter> few = few_changes_beyond(log, from, to, room);
  if (!few) return false;
  CausalChangeIter general = log.iter_changes_beyond(from, to);
  std::vector<FewNodesStep> want = few_nodes_steps(general), got = few_nodes_steps(*few);
  EXPECT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    EXPECT_EQ(got[i].change, want[i].change) << what << ", step " << i;
    EXPECT_EQ(got[i].start, want[i].start) << what << ", step " << i;
    EXPECT_EQ(got[i].end, want[i].end) << what << ", step " << i;
    EXPECT_EQ(got[i].before, want[i].before) << what << ", step " << i;
  }
  return true;
}

// Two peers' changes on the empty version are both ready at once: the
// general iteration takes them in the order of its hash table, and so must
// the few-node one, whichever pair of ids it is.
TEST(FewDagNodesIter, ConcurrentStartsComeInTheGeneralOrder) {
  for (PeerID other = 2; other < 40; ++other) {
    OpLog log(EngineArena{});
    few_nodes_change(log, A, {}, 2);
    few_nodes_change(log, other, {}, 1 + static_cast<int>(other % 3));
    EXPECT_TRUE(few_nodes_agree(log, {}, log.vv(), "peer " + std::to_string(other)));
  }
}

// One peer's span, or more peers or nodes than it keeps in place, is left
// to the general iteration.
TEST(FewDagNodesIter, LeavesWhatItCannotHoldToTheGeneralIteration) {
  OpLog log(EngineArena{});
  few_nodes_change(log, A, {}, 1);
  EXPECT_FALSE(few_changes_beyond(log, {}, log.vv(), std::make_shared<VersionVector>()));
  for (PeerID p = 2; p <= FewDagNodesIter::kPeers + 1; ++p) few_nodes_change(log, p, Frontiers(ID{A, 0}), 1);
  EXPECT_FALSE(few_changes_beyond(log, {}, log.vv(), std::make_shared<VersionVector>()));
  // Two peers that take turns: a node per change, more than it keeps.
  OpLog turns(EngineArena{});
  ID head = few_nodes_change(turns, A, {}, 1).id_last();
  for (std::size_t i = 0; i <= FewDagNodesIter::kNodes; ++i)
    head = few_nodes_change(turns, i % 2 ? A : B, Frontiers(head), 1).id_last();
  EXPECT_FALSE(few_changes_beyond(turns, {}, turns.vv(), std::make_shared<VersionVector>()));
  VersionVector near = turns.vv();
  near.set(A, near.get(A) - 2);
  near.set(B, near.get(B) - 2);
  EXPECT_TRUE(few_nodes_agree(turns, near, turns.vv(), "the last turns"));
}

// Random histories of three peers, walked between random versions.
TEST(FewDagNodesIter, RandomHistoriesStepAsTheGeneralIteration) {
  std::size_t taken = 0, asked = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    OpLog log(EngineArena{});
    std::vector<ID> heads;
    std::vector<VersionVector> versions{VersionVector{}};
    for (int i = 0; i < 24; ++i) {
      PeerID peer = 1 + rng() % 3;
      Frontiers deps;
      if (!heads.empty() && rng() % 3) deps.push(heads[rng() % heads.size()]);
      if (!heads.empty() && rng() % 4 == 0) deps.push(heads[rng() % heads.size()]);
      if (Counter end = log.vv().get(peer); end > 0) deps.push(ID{peer, end - 1});
      Change c = few_nodes_change(log, peer, *log.dag().shrink_frontiers(deps), 1 + static_cast<int>(rng() % 3));
      heads.push_back(c.id_last());
      versions.push_back(*log.dag().frontiers_to_vv(Frontiers(c.id_last())));
    }
    for (int q = 0; q < 40; ++q) {
      VersionVector from = versions[rng() % versions.size()];
      const VersionVector& to = q % 2 ? log.vv() : versions[rng() % versions.size()];
      // A start inside a change, as a walk from a version between ops has.
      if (rng() % 3 == 0)
        for (const auto& [peer, end] : to.map())
          if (from.get(peer) < end) from.set(peer, from.get(peer) + 1);
      ++asked;
      taken += few_nodes_agree(log, from, to, "seed " + std::to_string(seed) + ", query " + std::to_string(q));
    }
  }
  // The histories are small enough that most walks of two or three peers fit.
  EXPECT_GT(taken, asked / 4);
}

}  // namespace
}  // namespace vorn
