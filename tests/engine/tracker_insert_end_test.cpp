// An insert at the position where the last insert's span ended starts from
// that span's leaf without a descent. Every history here is applied twice:
// once as is, and once with the rope's diff statuses cleared before every
// op, which drops the remembered end and sends each insert down the descent. Both
// ropes must hold the same spans, leaf for leaf.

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

// A span as the rope holds it, every field an insert decides.
using InsertEndSpan = std::tuple<PeerID, Counter, Lamport, bool, int, bool, std::uint32_t, std::uint32_t,
                                 std::uint32_t, std::uint32_t>;

std::vector<InsertEndSpan> insert_end_spans(const Tracker& t) {
  std::vector<InsertEndSpan> out;
  for (const FugueSpan& s : t.rope().tree().iter())
    out.emplace_back(s.id.peer, s.id.counter, s.id.lamport, s.status.future, s.status.delete_times,
                     s.diff_status.has_value(), s.origin_left.id.word, s.origin_right.id.word, s.content.start,
                     s.content.end);
  return out;
}

// One op of a history, applied to both trackers alike.
struct InsertEndOp {
  enum class Kind { Insert, Delete, Checkout } kind = Kind::Insert;
  IdFull id;
  std::uint32_t pos = 0;
  std::uint32_t len = 0;
  VersionVector at;  // Checkout
};

struct InsertEndPair {
  Tracker fast, plain;
  TextArena arena;

  void apply(const InsertEndOp& op) {
    // Clearing diff statuses there are none of changes no element, and
    // forgets the last insert's end.
    plain.rope_mut().clear_diff_status();
    switch (op.kind) {
      case InsertEndOp::Kind::Insert: {
        RichtextChunk c = arena.add(std::u32string(op.len, U'x'));
        auto a = fast.insert(op.id, op.pos, c);
        auto b = plain.insert(op.id, op.pos, c);
        ASSERT_EQ(a.has_value(), b.has_value());
        break;
      }
      case InsertEndOp::Kind::Delete: {
        auto a = fast.delete_(op.id.id(), op.id.id(), op.pos, op.len, false);
        auto b = plain.delete_(op.id.id(), op.id.id(), op.pos, op.len, false);
        ASSERT_EQ(a.has_value(), b.has_value());
        break;
      }
      case InsertEndOp::Kind::Checkout:
        fast.checkout(op.at, false);
        plain.checkout(op.at, false);
        break;
    }
    ASSERT_EQ(insert_end_spans(fast), insert_end_spans(plain));
    ASSERT_EQ(fast.len(), plain.len());
  }
};

InsertEndOp insert_op(PeerID peer, Counter c, Lamport l, std::uint32_t pos, std::uint32_t n) {
  return InsertEndOp{InsertEndOp::Kind::Insert, IdFull{peer, l, c}, pos, n, {}};
}
InsertEndOp delete_op(PeerID peer, Counter c, Lamport l, std::uint32_t pos, std::uint32_t n) {
  return InsertEndOp{InsertEndOp::Kind::Delete, IdFull{peer, l, c}, pos, n, {}};
}
InsertEndOp checkout_op(VersionVector at) { return InsertEndOp{InsertEndOp::Kind::Checkout, {}, 0, 0, std::move(at)}; }

// A named history, replayed on both trackers; the fast one's tree must hold.
struct InsertEndCase {
  const char* name;
  std::vector<InsertEndOp> ops;
};

void replay_cases(const std::vector<InsertEndCase>& cases) {
  for (const InsertEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    InsertEndPair p;
    for (const InsertEndOp& op : c.ops) {
      p.apply(op);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(check_btree(p.fast.rope().tree()), "");
  }
}

// The edges of the remembered end: what follows the run, and what changed
// the rope between the run's inserts.
TEST(TrackerInsertEnd, InsertsAtTheLastEndMatchTheDescent) {
  replay_cases({
      {"a peer typing on", {insert_op(1, 0, 0, 0, 2), insert_op(1, 2, 2, 2, 1), insert_op(1, 3, 3, 3, 1)}},
      // Typing on at the end, but the new span cannot join the one before.
      {"a peer typing on after seeing later ops",
       {insert_op(1, 0, 0, 0, 2), insert_op(1, 2, 7, 2, 1), insert_op(1, 3, 8, 3, 1)}},
      {"a peer typing on with a gap in its counters",
       {insert_op(1, 0, 0, 0, 2), insert_op(1, 5, 2, 2, 1), insert_op(1, 6, 3, 3, 1)}},
      {"typing on in front of another peer's text",
       {insert_op(2, 0, 0, 0, 3), insert_op(1, 0, 3, 1, 1), insert_op(1, 1, 4, 2, 1), insert_op(1, 2, 5, 3, 2)}},
      {"another peer at the run's end",
       {insert_op(1, 0, 0, 0, 2), insert_op(2, 0, 2, 2, 1), insert_op(2, 1, 3, 3, 1)}},
      {"the run's last element deleted, then an insert where it ended",
       {insert_op(1, 0, 0, 0, 3), delete_op(2, 0, 3, 2, 1), insert_op(1, 4, 4, 3, 1), insert_op(1, 5, 5, 2, 1)}},
      {"the run's first element deleted, then an insert at the old end",
       {insert_op(1, 0, 0, 0, 3), delete_op(2, 0, 3, 0, 1), insert_op(1, 4, 4, 3, 1)}},
      {"the run hidden by a checkout, then an insert at the old end",
       {insert_op(2, 0, 0, 0, 2), insert_op(1, 0, 2, 2, 2), checkout_op(VersionVector{}),
        checkout_op(test_support::vv({{2, 2}})), insert_op(3, 0, 4, 4, 1), insert_op(3, 1, 5, 5, 1)}},
      {"typing on past a concurrent span in the future",
       {insert_op(1, 0, 0, 0, 2), insert_op(2, 0, 2, 2, 2), checkout_op(test_support::vv({{1, 2}})),
        insert_op(1, 2, 2, 2, 1), insert_op(1, 3, 3, 3, 1), checkout_op(test_support::vv({{1, 4}, {2, 2}}))}},
      // A span's last elements taken back leave the rest ending its leaf,
      // the deleted ones right after it.
      {"the run's last element taken back, then typing on where it was",
       {insert_op(1, 0, 0, 0, 3), delete_op(1, 3, 3, 2, 1), insert_op(1, 4, 4, 2, 1), insert_op(1, 5, 5, 3, 1)}},
      {"two elements taken back one by one, then typing on",
       {insert_op(1, 0, 0, 0, 4), delete_op(1, 4, 4, 3, 1), delete_op(1, 5, 5, 2, 1), insert_op(1, 6, 6, 2, 1),
        insert_op(1, 7, 7, 3, 1)}},
      {"the last elements of a span before other text taken back",
       {insert_op(1, 0, 0, 0, 3), insert_op(2, 0, 3, 3, 2), delete_op(1, 3, 5, 1, 2), insert_op(1, 5, 6, 1, 1),
        insert_op(2, 2, 7, 2, 1)}},
      {"a span's tail taken back, then an insert elsewhere",
       {insert_op(1, 0, 0, 0, 3), delete_op(1, 3, 3, 2, 1), insert_op(2, 0, 4, 0, 1), insert_op(1, 4, 5, 3, 1)}},
      {"a span's tail taken back with a concurrent span in the future after it",
       {insert_op(1, 0, 0, 0, 3), insert_op(2, 0, 3, 3, 2), checkout_op(test_support::vv({{1, 3}})),
        delete_op(1, 3, 3, 2, 1), insert_op(1, 4, 4, 2, 1), checkout_op(test_support::vv({{1, 5}, {2, 2}}))}},
      {"a span's tail taken back, then hidden by a checkout",
       {insert_op(2, 0, 0, 0, 2), insert_op(1, 0, 2, 2, 3), delete_op(1, 3, 5, 4, 1),
        checkout_op(test_support::vv({{2, 2}})), insert_op(2, 2, 6, 2, 1)}},
      {"an insert inside the run, then at its end",
       {insert_op(1, 0, 0, 0, 4), insert_op(2, 0, 4, 2, 1), insert_op(1, 4, 5, 5, 1), insert_op(1, 5, 6, 4, 1)}},
  });
}

// A delete ending at the remembered end starts from that end's leaf; one
// reaching past the span there, or made once the end is gone, descends.
TEST(TrackerInsertEnd, DeletesUpToTheLastEndMatchTheDescent) {
  replay_cases({
      {"typed elements taken back one by one",
       {insert_op(1, 0, 0, 0, 3), delete_op(1, 3, 3, 2, 1), delete_op(1, 4, 4, 1, 1), delete_op(1, 5, 5, 0, 1)}},
      {"typing on, taking back, typing on",
       {insert_op(1, 0, 0, 0, 1), insert_op(1, 1, 1, 1, 1), delete_op(1, 2, 2, 1, 1), insert_op(1, 3, 3, 1, 1),
        delete_op(1, 4, 4, 0, 2)}},
      {"the whole span at the end taken back",
       {insert_op(2, 0, 0, 0, 2), insert_op(1, 0, 2, 2, 2), delete_op(1, 2, 4, 2, 2), delete_op(1, 4, 5, 1, 1)}},
      {"more taken back than the span at the end holds",
       {insert_op(2, 0, 0, 0, 2), insert_op(1, 0, 2, 2, 2), delete_op(1, 2, 4, 1, 3)}},
      {"taken back in front of other text",
       {insert_op(2, 0, 0, 0, 3), insert_op(1, 0, 3, 1, 2), delete_op(1, 2, 5, 2, 1), delete_op(1, 3, 6, 1, 1)}},
      {"a delete inside the span, then one up to its old end",
       {insert_op(1, 0, 0, 0, 4), delete_op(1, 4, 4, 1, 1), delete_op(1, 5, 5, 2, 1)}},
      {"taken back after a checkout hid and showed the span",
       {insert_op(2, 0, 0, 0, 2), insert_op(1, 0, 2, 2, 2), checkout_op(test_support::vv({{2, 2}})),
        checkout_op(test_support::vv({{1, 2}, {2, 2}})), delete_op(1, 2, 4, 3, 1)}},
  });
}

// Random histories of peers that mostly type on, with deletes and
// checkouts to older versions between; enough spans for leaves to split.
TEST(TrackerInsertEnd, RandomTypingHistoriesMatchTheDescent) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    InsertEndPair p;
    Counter next[4] = {0, 0, 0, 0};
    Lamport lamport = 0;
    VersionVector latest, older;
    std::uint32_t end = 0;  // where the last insert ended, at its version
    for (int step = 0; step < 400; ++step) {
      const PeerID peer = 1 + rng() % 3;
      const unsigned roll = rng() % 20;
      if (roll < 2) {
        p.apply(checkout_op(older));
        if (::testing::Test::HasFatalFailure()) return;
      } else if (roll < 4) {
        p.apply(checkout_op(latest));
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (rng() % 8 == 0) older = latest;
      const std::uint32_t known = p.fast.len() - Tracker::kUnknownLen;
      const IdFull id{peer, lamport, next[peer]};
      std::uint32_t n = 0;
      if (known > 0 && roll >= 4 && roll < 7) {
        // Often the run's last element, so the next insert meets a cut leaf.
        std::uint32_t pos = roll == 4 && end > 0 && end <= known ? end - 1 : rng() % known;
        n = 1 + rng() % std::min<std::uint32_t>(known - pos, 2);
        p.apply(delete_op(peer, id.counter, id.lamport, pos, n));
      } else {
        std::uint32_t pos = roll < 15 && end <= known ? end : rng() % (known + 1);
        n = 1 + rng() % 3;
        p.apply(insert_op(peer, id.counter, id.lamport, pos, n));
        end = pos + n;
      }
      if (::testing::Test::HasFatalFailure()) return;
      next[peer] += static_cast<Counter>(n);
      lamport += n;
      latest.extend_to_include_end_id(ID{peer, next[peer]});
    }
    EXPECT_EQ(check_btree(p.fast.rope().tree()), "");
  }
}

}  // namespace
}  // namespace vorn
