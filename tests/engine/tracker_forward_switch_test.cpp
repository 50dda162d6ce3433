// A checkout forward over the edits a count just worked out the switch for
// reuses that switch. Every history here runs on two trackers alike, save
// that only one of them counts before switching forward: both must hold the
// same spans, statuses included, leaf for leaf, after every switch.

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "engine/btree/btree_check.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "peers.h"
#include "tracker_harness.h"

namespace vorn {
namespace {

using test_support::TextArena;

using ForwardSwitchSpan = std::tuple<PeerID, Counter, bool, int, std::uint32_t, std::uint32_t>;

std::vector<ForwardSwitchSpan> forward_switch_spans(const Tracker& t) {
  std::vector<ForwardSwitchSpan> out;
  for (const FugueSpan& s : t.rope().tree().iter())
    out.emplace_back(s.id.peer, s.id.counter, s.status.future, s.status.delete_times, s.content.start, s.content.end);
  return out;
}

struct ForwardSwitchPair {
  Tracker counted, plain;
  TextArena arena;
  Counter next[4] = {0, 0, 0, 0};
  Lamport lamport = 0;

  std::uint32_t known() const { return counted.len() - Tracker::kUnknownLen; }

  // An insert or a delete by `peer` at the trackers' current version; its
  // ids, and whether it deleted.
  std::pair<IdSpan, bool> edit(std::mt19937& rng, PeerID peer) {
    const IdFull id{peer, lamport, next[peer]};
    std::uint32_t n = 0;
    const bool deletes = known() > 0 && rng() % 3 == 0;
    if (deletes) {
      const std::uint32_t pos = rng() % known();
      n = 1 + rng() % std::min<std::uint32_t>(known() - pos, 4);
      EXPECT_TRUE(counted.delete_(id.id(), id.id(), pos, n, false).has_value());
      EXPECT_TRUE(plain.delete_(id.id(), id.id(), pos, n, false).has_value());
    } else {
      const std::uint32_t pos = rng() % (known() + 1);
      n = 1 + rng() % 3;
      RichtextChunk c = arena.add(std::u32string(n, U'x'));
      EXPECT_TRUE(counted.insert(id, pos, c).has_value());
      EXPECT_TRUE(plain.insert(id, pos, c).has_value());
    }
    next[peer] += static_cast<Counter>(n);
    lamport += n;
    return {IdSpan{peer, {id.counter, next[peer]}}, deletes};
  }

  void checkout(const VersionVector& to) {
    counted.checkout(to, false);
    plain.checkout(to, false);
    ASSERT_EQ(forward_switch_spans(counted), forward_switch_spans(plain));
    ASSERT_EQ(counted.len(), plain.len());
  }
};

// Peer 3 stands for a remote peer that has not seen the latest edits of
// peers 1 and 2: its ops go in at an older version, one count is asked for
// the version with everything, and the next local edit switches forward,
// sometimes after another remote op or a cut of the counted leaves.
TEST(TrackerForwardSwitch, ReusedSwitchMatchesTheCollectedOne) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ForwardSwitchPair p;
    VersionVector latest, older;
    for (int step = 0; step < 300; ++step) {
      if (rng() % 6 == 0) older = latest;
      if (rng() % 3 == 0) {
        p.checkout(older);
        if (::testing::Test::HasFatalFailure()) return;
        const auto [remote, deletes] = p.edit(rng, 3);
        latest.extend_to_include_end_id(ID{3, p.next[3]});
        older.extend_to_include_end_id(ID{3, p.next[3]});
        if (deletes) {
          std::vector<Tracker::DeletedRun> runs;
          (void)p.counted.deleted_runs_at(latest, remote, runs);
        } else if (std::optional<LeafIndex> leaf = p.counted.leaf_of(ID{3, remote.counter.start})) {
          (void)p.counted.active_before_at(latest, Cursor{*leaf, 0});
        }
        if (rng() % 4 == 0) {
          // A second remote op, at the version the first left.
          p.edit(rng, 3);
          latest.extend_to_include_end_id(ID{3, p.next[3]});
          older.extend_to_include_end_id(ID{3, p.next[3]});
        }
      }
      p.checkout(latest);
      if (::testing::Test::HasFatalFailure()) return;
      const PeerID local = 1 + rng() % 2;
      p.edit(rng, local);
      latest.extend_to_include_end_id(ID{local, p.next[local]});
    }
    EXPECT_EQ(check_btree(p.counted.rope().tree()), "");
  }
}

}  // namespace
}  // namespace vorn
