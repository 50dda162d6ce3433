// A checkout forward over the edits a count just worked out the switch for
// reuses that switch. Every history here runs on two trackers alike, save
// that only one of them counts before switching forward: both must hold the
// same spans, statuses included, leaf for leaf, after every switch.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "engine/btree/btree_check.h"
#include "engine/container/richtext/tracker/tracker.h"
#include "peers.h"
#include "tracker_harness.h"

namespace vorn {
namespace {

using test_support::element_statuses;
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

// How many elements `to` holds before `id`, counted by switching `t` there
// and back.
std::uint64_t forward_switch_reference(Tracker& t, const VersionVector& to, ID id) {
  const VersionVector at = t.current_vv();
  t.checkout(to, false);
  std::optional<std::uint64_t> out;
  std::uint64_t n = 0;
  for (const FugueSpan& s : t.rope().tree().iter()) {
    const bool holds = s.id.peer == id.peer && id.counter >= s.id.counter &&
                       std::int64_t{id.counter} < std::int64_t{s.id.counter} + s.len();
    if (holds) {
      out = n + (s.is_activated() ? static_cast<std::uint64_t>(id.counter - s.id.counter) : 0);
      break;
    }
    if (s.is_activated()) n += s.len();
  }
  t.checkout(at, false);
  EXPECT_TRUE(out.has_value());
  return out.value_or(0);
}

// Remote ops made beside the same unseen local edits cut the leaves the
// first count switched; later counts over those edits must still give what
// a switch to the latest version gives. Here only the plain tracker
// switches to count, so the two are not compared leaf for leaf.
TEST(TrackerForwardSwitch, CountsAfterCutsMatchASwitchedTracker) {
  for (unsigned seed : {11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ForwardSwitchPair p;
    VersionVector latest, older;
    std::vector<ID> remote_inserts;
    int compared = 0;
    for (int step = 0; step < 200; ++step) {
      if (rng() % 12 == 0) older = latest;
      const int remote_ops = rng() % 2 == 0 ? 1 + static_cast<int>(rng() % 4) : 0;
      for (int r = 0; r < remote_ops; ++r) {
        p.counted.checkout(older, false);
        p.plain.checkout(older, false);
        const auto [remote, deletes] = p.edit(rng, 3);
        latest.extend_to_include_end_id(ID{3, p.next[3]});
        older.extend_to_include_end_id(ID{3, p.next[3]});
        if (!deletes) {
          const auto k = static_cast<Counter>(rng() % remote.counter.content_len());
          remote_inserts.push_back(ID{3, remote.counter.start + k});
        }
        for (int k = 0; k < 3 && !remote_inserts.empty(); ++k) {
          const ID id = remote_inserts[rng() % remote_inserts.size()];
          std::optional<LeafIndex> leaf = p.counted.leaf_of(id);
          ASSERT_TRUE(leaf.has_value());
          const FugueSpan* s = p.counted.rope().tree().get_elem(*leaf);
          ASSERT_NE(s, nullptr);
          const Cursor at{*leaf, static_cast<std::uint32_t>(id.counter - s->id.counter)};
          if (std::optional<std::uint64_t> n = p.counted.active_before_at(latest, at)) {
            EXPECT_EQ(*n, forward_switch_reference(p.plain, latest, id));
            ++compared;
          }
        }
      }
      p.counted.checkout(latest, false);
      p.plain.checkout(latest, false);
      ASSERT_EQ(element_statuses(p.counted), element_statuses(p.plain));
      const PeerID local = 1 + rng() % 2;
      p.edit(rng, local);
      latest.extend_to_include_end_id(ID{local, p.next[local]});
    }
    EXPECT_GT(compared, 50);
    EXPECT_EQ(check_btree(p.counted.rope().tree()), "");
  }
}

}  // namespace
}  // namespace vorn
