#include "engine/container/richtext/tracker/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "engine/btree/btree_check.h"
#include "tracker_harness.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::apply_items;
using test_support::element_statuses;
using test_support::TextArena;
using test_support::tracker_text;

using test_support::vv;

std::vector<RopeDiffItem> items(RopeDiffWalk w) {
  std::vector<RopeDiffItem> out;
  while (auto i = w.next()) out.push_back(*i);
  return out;
}

struct TrackerTest : ::testing::Test {
  Tracker t;
  TextArena arena;

  void ins(PeerID peer, Counter c, Lamport lamport, std::uint32_t pos, const std::u32string& s) {
    ASSERT_TRUE(t.insert(IdFull{peer, lamport, c}, pos, arena.add(s)).has_value());
  }
  void del(PeerID peer, Counter c, std::uint32_t pos, std::uint32_t len) {
    auto q = t.rope().query_right(pos);
    ASSERT_TRUE(q);
    ID target = t.rope().span(q->cursor.leaf).id_at(static_cast<std::uint32_t>(q->cursor.offset));
    ASSERT_TRUE(t.delete_(ID{peer, c}, target, pos, len, false).has_value());
  }
  std::u32string text() const { return tracker_text(t, arena); }
};

TEST_F(TrackerTest, FirstInsertDiffsFromEmpty) {
  ins(1, 0, 0, 0, U"abc");
  auto d = items(t.diff(VersionVector{}, vv({{1, 3}})));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].kind, RopeDiffItem::Kind::Insert);
  EXPECT_EQ(d[0].chunk, RichtextChunk::text(0, 3));
  EXPECT_EQ(d[0].id, (ID{1, 0}));
  EXPECT_EQ(d[0].lamport, 0u);
  EXPECT_EQ(t.current_vv(), VersionVector{});  // the diff leaves the tracker at `from`
  EXPECT_EQ(check_btree(t.rope().tree()), "");
}

TEST_F(TrackerTest, ConcurrentInsertsOrderByPeerWhateverTheOrder) {
  for (bool flipped : {false, true}) {
    Tracker fresh;
    t = std::move(fresh);
    ins(1, 0, 0, 0, U"xy");
    t.checkout(vv({{1, 2}}), false);
    // Peers 7 and 3 both insert between x and y, unaware of each other.
    if (!flipped) {
      ins(7, 0, 2, 1, U"S");
      t.checkout(vv({{1, 2}}), false);
      ins(3, 0, 2, 1, U"T");
    } else {
      ins(3, 0, 2, 1, U"T");
      t.checkout(vv({{1, 2}}), false);
      ins(7, 0, 2, 1, U"S");
    }
    t.checkout(vv({{1, 2}, {3, 1}, {7, 1}}), false);
    EXPECT_EQ(text(), U"xTSy") << flipped;
  }
}

TEST_F(TrackerTest, DeleteInsideASpanAndReversedDelete) {
  ins(1, 0, 0, 0, U"0123456789");
  del(1, 10, 4, 1);
  EXPECT_EQ(text(), U"012356789");
  EXPECT_EQ(t.len(), 9u + Tracker::kUnknownLen);
  EXPECT_EQ(t.active_spans().size(), 2u);  // 0..4 and 5..10 around the tombstone

  Tracker r;
  TextArena a2;
  ASSERT_TRUE(r.insert(IdFull{1, 0, 0}, 0, a2.add(U"abcdefghij")).has_value());
  std::vector<ID> seen;
  r.rope_mut().delete_range(ID{1, 5}, 5, 3, true, [&](const FugueSpan& s) { seen.push_back(s.id.id()); });
  EXPECT_EQ(seen, (std::vector<ID>{{1, 7}, {1, 6}, {1, 5}}));
  EXPECT_EQ(tracker_text(r, a2), U"abcdeij");
}

TEST_F(TrackerTest, ConcurrentDeletesCountTwice) {
  ins(1, 0, 0, 0, U"abc");
  VersionVector base = vv({{1, 3}});
  del(2, 0, 1, 1);  // both delete "b"
  t.checkout(base, false);
  del(3, 0, 1, 1);
  t.checkout(vv({{1, 3}, {2, 1}, {3, 1}}), false);
  EXPECT_EQ(text(), U"ac");
  bool found = false;
  for (const auto& [peer, c, future, times] : element_statuses(t))
    if (peer == 1 && c == 1) {
      EXPECT_EQ(times, 2);
      found = true;
    }
  EXPECT_TRUE(found);
  t.checkout(vv({{1, 3}, {2, 1}}), false);
  EXPECT_EQ(text(), U"ac");
  t.checkout(base, false);
  EXPECT_EQ(text(), U"abc");
}

// A peer's text, another peer's "x" after it, and the first peer's next
// insert after that: whether the first text comes right before the insert
// depends on x at the tracker's version. Only x deleted there, which every
// later version keeps deleted, may be passed; x to come, or deleted only
// later, may still stand between them.
TEST_F(TrackerTest, FollowsPassesOnlyWhatIsDeletedForGood) {
  ins(1, 0, 0, 0, U"ab");
  ins(2, 0, 2, 2, U"x");
  ins(1, 2, 3, 3, U"c");
  del(3, 0, 2, 1);
  auto at = [&](ID id) {
    std::optional<LeafIndex> leaf = t.leaf_of(id);
    EXPECT_TRUE(leaf.has_value());
    const FugueSpan& s = t.rope().span(*leaf);
    return Cursor{*leaf, static_cast<std::uint32_t>(id.counter - s.id.counter)};
  };
  struct Case {
    const char* name;
    VersionVector version;
    ID before;
    ID insert;
    bool follows;
  };
  const std::vector<Case> cases = {
      {"x deleted", vv({{1, 3}, {2, 1}, {3, 1}}), ID{1, 1}, ID{1, 2}, true},
      {"x present", vv({{1, 3}, {2, 1}}), ID{1, 1}, ID{1, 2}, false},
      {"x to come", vv({{1, 3}}), ID{1, 1}, ID{1, 2}, false},
      {"x itself", vv({{1, 3}, {2, 1}}), ID{2, 0}, ID{1, 2}, true},
      {"inside a span", vv({{1, 3}}), ID{1, 0}, ID{1, 1}, true},
      {"another element inside a span", vv({{1, 3}}), ID{2, 0}, ID{1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.checkout(c.version, false);
    EXPECT_EQ(t.follows(c.before, at(c.insert)), c.follows);
  }
}

// A run is found where one present span holds all of it, whether the last
// insert placed that span or the index has to find it.
TEST_F(TrackerTest, PresentRunNeedsOnePresentSpanHoldingAll) {
  ins(1, 0, 0, 0, U"abcd");
  ins(2, 0, 4, 1, U"x");  // cuts "abcd" after "a"
  del(3, 0, 4, 1);        // "d"
  ASSERT_EQ(text(), U"axbc");
  struct Case {
    const char* name;
    ID id;
    std::uint32_t n;
    std::optional<std::uint32_t> offset;
  };
  const std::vector<Case> cases = {
      {"the last insert", ID{2, 0}, 1, 0},
      {"a span the index finds", ID{1, 1}, 2, 0},
      {"inside a span", ID{1, 2}, 1, 1},
      {"across a cut", ID{1, 0}, 2, std::nullopt},
      {"into deleted elements", ID{1, 2}, 2, std::nullopt},
      {"past the last insert's span", ID{2, 0}, 2, std::nullopt},
      {"deleted", ID{1, 3}, 1, std::nullopt},
      {"never inserted", ID{1, 9}, 1, std::nullopt},
      {"another peer", ID{4, 0}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Cursor> at = t.present_run(c.id, c.n);
    ASSERT_EQ(at.has_value(), c.offset.has_value());
    if (!at) continue;
    EXPECT_EQ(at->offset, *c.offset);
    EXPECT_EQ(std::optional<LeafIndex>(at->leaf), t.leaf_of(c.id));
  }
}

// Whether a delete took one element and nothing else, for the delete
// placed last, a delete placed before it, part of a longer delete, and the
// last delete replayed again.
TEST_F(TrackerTest, DeletedJustNamesTheOpsOwnElement) {
  ins(1, 0, 0, 0, U"abcdef");
  del(2, 0, 1, 1);  // "b"
  del(2, 1, 1, 2);  // "cd"
  ASSERT_TRUE(t.delete_(ID{3, 0}, ID{1, 4}, 1, 1, true).has_value());  // "e"
  ASSERT_EQ(text(), U"af");
  auto replay = [&] { ASSERT_TRUE(t.delete_(ID{3, 0}, ID{1, 4}, 1, 1, false).has_value()); };
  struct Case {
    const char* name;
    IdSpan op;
    ID target;
    bool just;
  };
  const std::vector<Case> cases = {
      {"the last delete", IdSpan{3, {0, 1}}, ID{1, 4}, true},
      {"the last delete, another element", IdSpan{3, {0, 1}}, ID{1, 3}, false},
      {"an earlier delete", IdSpan{2, {0, 1}}, ID{1, 1}, true},
      {"an earlier delete, the last one's element", IdSpan{2, {0, 1}}, ID{1, 4}, false},
      {"the first op of a longer delete", IdSpan{2, {1, 2}}, ID{1, 2}, true},
      {"a longer delete whole", IdSpan{2, {1, 3}}, ID{1, 2}, false},
      {"a delete never placed", IdSpan{3, {1, 2}}, ID{1, 5}, false},
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) replay();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (pass ? ", replayed" : ""));
      EXPECT_EQ(t.deleted_just(c.op, c.target), c.just);
    }
  }
}

TEST_F(TrackerTest, ReplaysSkipWhatWasApplied) {
  ins(1, 0, 0, 0, U"ab");
  t.checkout(VersionVector{}, false);
  EXPECT_EQ(text(), U"");
  // Counters 0..5 of one op, of which 0..2 are in the tracker already.
  ins(1, 0, 0, 0, U"abcde");
  EXPECT_EQ(text(), U"abcde");
  EXPECT_EQ(t.applied_vv(), vv({{1, 5}}));
  // Wholly applied: only brought back into the version.
  t.checkout(VersionVector{}, false);
  std::size_t leaves = t.rope().tree().leaves().len();
  ins(1, 0, 0, 0, U"abcde");
  EXPECT_EQ(text(), U"abcde");
  EXPECT_EQ(t.rope().tree().leaves().len(), leaves);  // no new span
  EXPECT_EQ(t.current_vv(), vv({{1, 5}}));
}

// Each op raises its own peer's end in both versions, in a version with a
// handful of peers and in one with many, and replaying applied ops lowers
// none.
TEST_F(TrackerTest, OpsRaiseTheirPeersEnds) {
  for (PeerID peers : {PeerID{3}, PeerID{9}}) {
    t = Tracker();
    VersionVector want;
    for (PeerID p = 1; p <= peers; ++p) {
      const auto lamport = static_cast<Lamport>(10 * p);
      ins(p, 0, lamport, 0, U"abc");
      want.set(p, 3);
      EXPECT_EQ(t.applied_vv(), want) << peers << " peers, insert of " << p;
      del(p, 3, 0, 1);
      want.set(p, 4);
      EXPECT_EQ(t.applied_vv(), want) << peers << " peers, delete of " << p;
      EXPECT_EQ(t.current_vv(), want) << peers << " peers, delete of " << p;
    }
    for (PeerID p = 1; p <= peers; ++p) ins(p, 0, static_cast<Lamport>(10 * p), 0, U"abc");
    EXPECT_EQ(t.applied_vv(), want) << peers << " peers, replayed";
    EXPECT_EQ(t.current_vv(), want) << peers << " peers, replayed";
    EXPECT_EQ(text().size(), 2 * peers);
  }
}

TEST_F(TrackerTest, MoveHidesTheOldPosition) {
  ins(1, 0, 0, 0, U"abc");
  VersionVector base = vv({{1, 3}});
  ASSERT_TRUE(t.move_item(IdFull{2, 3, 0}, ID{1, 0}, 0, 2).has_value());  // a to the end
  EXPECT_EQ(t.len(), 3u + Tracker::kUnknownLen);
  auto shown = [&] {
    std::string out;
    for (const FugueSpan& s : t.active_spans())
      out += s.content.is_text() ? std::string(s.len(), 't') : std::string("M");
    return out;
  };
  EXPECT_EQ(text(), U"bc");
  EXPECT_EQ(shown(), "ttM");
  t.checkout(base, false);
  EXPECT_EQ(text(), U"abc");
  EXPECT_EQ(shown(), "ttt");
  t.checkout(vv({{1, 3}, {2, 1}}), false);
  EXPECT_EQ(shown(), "ttM");
  // Met again after a checkout that excluded it: forwarded, not re-inserted.
  t.checkout(base, false);
  std::size_t leaves = t.rope().tree().leaves().len();
  ASSERT_TRUE(t.move_item(IdFull{2, 3, 0}, ID{1, 0}, 0, 2).has_value());
  EXPECT_EQ(t.rope().tree().leaves().len(), leaves);
  EXPECT_EQ(shown(), "ttM");
}

TEST_F(TrackerTest, DiffStatusesLeaveTheCurrentVersion) {
  ins(1, 0, 0, 0, U"hello");
  del(1, 5, 1, 3);
  VersionVector all = vv({{1, 8}});
  VersionVector before = vv({{1, 5}});
  auto statuses = element_statuses(t);
  t.checkout(before, true);
  EXPECT_EQ(t.current_vv(), all);
  EXPECT_EQ(element_statuses(t), statuses);
  auto d = items(t.diff(before, all));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], RopeDiffItem::retain(1));
  EXPECT_EQ(d[1], RopeDiffItem::del(3));
  t.rope_mut().clear_diff_status();
  for (const FugueSpan& s : t.rope().tree().iter()) EXPECT_FALSE(s.diff_status);
  EXPECT_EQ(check_btree(t.rope().tree()), "");
}

// The shortcut from the empty version gives the walk's items, and refuses
// where the unknown content would need a retain or a delete.
TEST_F(TrackerTest, DiffFromEmptyMatchesTheWalk) {
  struct Case {
    const char* name;
    void (*build)(TrackerTest&);
    VersionVector to;
    bool shortcut;
  };
  const Case cases[] = {
      {"inserts", [](TrackerTest& f) { f.ins(1, 0, 0, 0, U"abc"); f.ins(1, 3, 3, 1, U"xy"); }, vv({{1, 5}}), true},
      {"inserts and deletes",
       [](TrackerTest& f) {
         f.ins(1, 0, 0, 0, U"hello");
         f.del(1, 5, 1, 3);
         f.ins(1, 8, 8, 2, U"z");
       },
       vv({{1, 9}}), true},
      {"two peers",
       [](TrackerTest& f) {
         f.ins(1, 0, 0, 0, U"ab");
         f.ins(2, 0, 2, 1, U"cd");
         f.del(2, 2, 0, 1);
       },
       vv({{1, 2}, {2, 3}}), true},
      {"an earlier version", [](TrackerTest& f) { f.ins(1, 0, 0, 0, U"abc"); f.del(1, 3, 0, 2); }, vv({{1, 3}}), true},
      {"unknown content deleted", [](TrackerTest& f) { f.ins(1, 0, 0, 0, U"ab"); f.del(1, 2, 1, 4); }, vv({{1, 6}}),
       false},
      {"insert after unknown content", [](TrackerTest& f) { f.ins(1, 0, 0, 5, U"ab"); }, vv({{1, 2}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t = Tracker();
    arena = TextArena();
    c.build(*this);
    auto walked = items(t.diff(VersionVector{}, c.to));
    t = Tracker();
    arena = TextArena();
    c.build(*this);
    auto direct = t.diff_from_empty(c.to);
    ASSERT_EQ(direct.has_value(), c.shortcut);
    if (direct) {
      EXPECT_EQ(*direct, walked);
      EXPECT_EQ(t.current_vv(), c.to);
    }
    // Either way the tracker still diffs correctly afterwards.
    EXPECT_EQ(items(t.diff(VersionVector{}, c.to)), walked);
    EXPECT_EQ(check_btree(t.rope().tree()), "");
  }
}

TEST_F(TrackerTest, BatchUpdateCutsOverlappingRanges) {
  ins(1, 0, 0, 0, U"abcdef");
  LeafIndex leaf = t.id_to_cursor().leaf_of(ID{1, 0}).value();
  t.batch_update({Tracker::LeafUpdate{leaf, IdSpan{1, {0, 4}}, true, 0},
                  Tracker::LeafUpdate{leaf, IdSpan{1, {2, 6}}, std::nullopt, 1}},
                 false);
  auto st = element_statuses(t);
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[0], std::make_tuple(PeerID{1}, 0, true, 0));
  EXPECT_EQ(st[2], std::make_tuple(PeerID{1}, 2, true, 1));
  EXPECT_EQ(st[5], std::make_tuple(PeerID{1}, 5, false, 1));
  for (Counter c : {2, 4}) {
    LeafIndex l = t.id_to_cursor().leaf_of(ID{1, c}).value();
    EXPECT_EQ(t.rope().span(l).id.counter, c);  // the index follows the pieces
  }
  EXPECT_EQ(check_btree(t.rope().tree()), "");
  t.batch_update({}, false);
}

// Several updates of one leaf that each cover its whole span take no cut;
// one that covers part of it cuts the span for all of them.
TEST_F(TrackerTest, BatchUpdateAppliesEveryUpdateOfALeaf) {
  ins(1, 0, 0, 0, U"abcd");
  const LeafIndex leaf = t.id_to_cursor().leaf_of(ID{1, 0}).value();
  const IdSpan all{1, {0, 4}};
  using Statuses = std::vector<std::pair<bool, int>>;
  struct Case {
    const char* name;
    std::vector<Tracker::LeafUpdate> updates;
    Statuses after;  // future, delete times of elements 0..3
    std::uint32_t len;  // present elements
  };
  const std::vector<Case> cases = {
      {"to come and deleted",
       {{leaf, all, true, 0}, {leaf, all, std::nullopt, 1}},
       {{true, 1}, {true, 1}, {true, 1}, {true, 1}},
       0},
      {"back, deleted once more and restored",
       {{leaf, all, false, 0}, {leaf, all, std::nullopt, -1}, {leaf, all, std::nullopt, 1}},
       {{false, 1}, {false, 1}, {false, 1}, {false, 1}},
       0},
      {"restored whole, deleted in part",
       {{leaf, all, std::nullopt, -1}, {leaf, IdSpan{1, {1, 3}}, std::nullopt, 1}},
       {{false, 0}, {false, 1}, {false, 1}, {false, 0}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.batch_update(c.updates, false);
    Statuses got;
    for (const auto& [peer, counter, future, times] : element_statuses(t)) got.emplace_back(future, times);
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(t.len() - Tracker::kUnknownLen, c.len);  // the root's count follows
    EXPECT_EQ(check_btree(t.rope().tree()), "");
  }
}

// Positions come from peers: out-of-range ones fail and change nothing.
TEST_F(TrackerTest, PositionsFromPeersAreChecked) {
  ins(1, 0, 0, 0, U"abc");
  std::uint32_t n = t.len();
  auto statuses = element_statuses(t);
  EXPECT_FALSE(t.insert(IdFull{2, 5, 0}, n + 1, arena.add(U"x")).has_value());
  EXPECT_FALSE(t.delete_(ID{2, 0}, ID{1, 0}, n - 1, 2, false).has_value());
  EXPECT_FALSE(t.delete_(ID{2, 0}, ID{1, 0}, n, 1, true).has_value());
  EXPECT_FALSE(t.move_item(IdFull{2, 5, 0}, ID{1, 0}, n, 0).has_value());
  EXPECT_FALSE(t.insert(IdFull{2, 5, INT32_MAX - 1}, 0, arena.add(U"xy")).has_value());
  // A replay places only what it had not applied, after the applied part:
  // "abc" is, so "de" would go at n - 2 + 3, past the end.
  EXPECT_FALSE(t.insert(IdFull{1, 0, 0}, n - 2, arena.add(U"abcde")).has_value());
  EXPECT_EQ(element_statuses(t), statuses);
  EXPECT_EQ(t.applied_vv(), vv({{1, 3}}));
  EXPECT_EQ(check_btree(t.rope().tree()), "");
}

// A shallow root's content seeds the tracker in document order, where ids
// need not ascend: an insert that cuts a seeded run keeps the id index
// whole, a delete of seeded content finds it, and a move back restores it.
TEST_F(TrackerTest, SeededContentInAnyIdOrder) {
  t.set_versions(vv({{1, 4}}), vv({{1, 4}}));
  // "d" (1@3) ahead of "abc" (1@0..3).
  ASSERT_TRUE(t.seed({{IdFull{1, 3, 3}, arena.add(U"d")}, {IdFull{1, 0, 0}, arena.add(U"abc")}}));
  EXPECT_EQ(text(), U"dabc");
  ins(1, 4, 4, 2, U"x");
  del(1, 5, 3, 1);
  EXPECT_EQ(text(), U"daxc");
  t.checkout(vv({{1, 5}}), false);
  EXPECT_EQ(text(), U"daxbc");
  t.checkout(vv({{1, 4}}), false);
  EXPECT_EQ(text(), U"dabc");
  EXPECT_EQ(check_btree(t.rope().tree()), "");
}

TEST_F(TrackerTest, SeedRefusesRepeatedIdsAndIdsOfTrackedVersions) {
  t.set_versions(vv({{1, 4}}), vv({{1, 4}}));
  auto repeated = t.seed({{IdFull{1, 0, 0}, arena.add(U"ab")}, {IdFull{1, 1, 1}, arena.add(U"c")}});
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().is<VornError::DecodeDataCorruptionError>());
  auto tracked = t.seed({{IdFull{1, 3, 3}, arena.add(U"de")}});
  ASSERT_FALSE(tracked);
  EXPECT_TRUE(tracked.error().is<VornError::DecodeDataCorruptionError>());
  EXPECT_EQ(text(), U"");
}

// An insert's left origin is the element just before it and its right
// origin the first element after it that is not in the future, whether the
// rope holds concurrent (future) spans there or not.
TEST(TrackerOrigins, InsertsTakeTheirNeighboursPastFutureSpans) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Tracker t;
    TextArena arena;
    Counter next[4] = {0, 0, 0, 0};
    Lamport lamport = 0;
    VersionVector latest, older;
    for (int step = 0; step < 150; ++step) {
      PeerID peer = 1 + rng() % 3;
      const VersionVector& at = rng() % 3 == 0 ? older : latest;
      t.checkout(at, false);
      if (rng() % 4 == 0) older = latest;
      std::uint32_t known = t.len() - Tracker::kUnknownLen;
      IdFull id{peer, lamport, next[peer]};
      std::uint32_t n = 0;
      if (known > 0 && rng() % 4 == 0) {
        std::uint32_t pos = rng() % known;
        n = 1 + rng() % std::min<std::uint32_t>(known - pos, 3);
        ASSERT_TRUE(t.delete_(id.id(), id.id(), pos, n, rng() % 2 == 0).has_value());
      } else {
        std::uint32_t pos = rng() % (known + 1);
        std::u32string text(1 + rng() % 4, U'x');
        n = static_cast<std::uint32_t>(text.size());
        ASSERT_TRUE(t.insert(id, pos, arena.add(text)).has_value());
        // Every element in order: its id and whether it is in the future.
        std::vector<std::pair<ID, bool>> order;
        for (const FugueSpan& s : t.rope().tree().iter()) {
          std::uint32_t upto = s.id.peer == FugueSpan::kUnknownPeer ? std::min<std::uint32_t>(s.len(), 4) : s.len();
          for (std::uint32_t k = 0; k < upto; ++k) order.emplace_back(s.id_at(k), s.status.future);
        }
        auto here = std::find_if(order.begin(), order.end(), [&](const auto& e) { return e.first == id.id(); });
        ASSERT_NE(here, order.end());
        auto leaf = t.id_to_cursor().leaf_of(id.id());
        ASSERT_TRUE(leaf);
        const FugueSpan& s = t.rope().span(*leaf);
        auto off = static_cast<std::uint32_t>(id.counter - s.id.counter);
        OptCompactId left = off == 0 ? s.origin_left : OptCompactId::of(s.id_at(off - 1));
        OptCompactId want_left;
        for (auto it = here; it != order.begin();) {
          --it;
          if (it->second) continue;
          want_left = OptCompactId::of(it->first);
          break;
        }
        OptCompactId want_right;
        for (auto it = here + n; it != order.end(); ++it) {
          if (it->second) continue;
          want_right = OptCompactId::of(it->first);
          break;
        }
        EXPECT_EQ(left, want_left) << "step " << step;
        EXPECT_EQ(s.origin_right, want_right) << "step " << step;
      }
      next[peer] += static_cast<Counter>(n);
      lamport += n;
      latest.extend_to_include_end_id(ID{peer, next[peer]});
    }
  }
}

}  // namespace
}  // namespace vorn
