#include "engine/container/richtext/tracker/id_to_cursor.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace vorn {
namespace {

LeafIndex leaf(std::uint32_t slot) { return LeafIndex{Index{slot, Generation{1}}}; }

std::vector<std::pair<Counter, std::uint32_t>> cursor_runs(const IdToCursor& idx, PeerID peer) {
  std::vector<std::pair<Counter, std::uint32_t>> out;
  for (const IdFragment& f : *idx.fragments(peer)) out.emplace_back(f.counter, f.len());
  return out;
}

TEST(IdToCursor, PushCutsAndMerges) {
  IdToCursor idx;
  idx.push(ID{1, 10}, InsertRuns(InsertRun{leaf(3), 600}));
  EXPECT_EQ(cursor_runs(idx, 1), (std::vector<std::pair<Counter, std::uint32_t>>{{10, 256}, {266, 256}, {522, 88}}));

  IdToCursor typing;
  for (Counter c = 0; c < 300; ++c) typing.push(ID{2, c}, InsertRuns(InsertRun{leaf(4), 1}));
  EXPECT_EQ(cursor_runs(typing, 2), (std::vector<std::pair<Counter, std::uint32_t>>{{0, 255}, {255, 45}}));
  EXPECT_EQ(typing.fragments(2)->front().target.index(), 0u);
  EXPECT_EQ(std::get<InsertRuns>(typing.fragments(2)->front().target).small_runs().size(), 1u);

  IdToCursor dels;
  dels.push(ID{3, 0}, IdSpan{9, {2, 5}});
  dels.push(ID{3, 3}, IdSpan{9, {5, 8}});
  ASSERT_EQ(dels.fragments(3)->size(), 1u);
  EXPECT_EQ(std::get<IdSpan>(dels.fragments(3)->front().target), (IdSpan{9, {2, 8}}));
}

// An inserted run is recorded as pushing its InsertRuns would record it:
// single ids join the last run of their leaf up to the merge limit, longer
// runs and other leaves start fragments, and long runs are cut.
TEST(IdToCursor, PushInsertRecordsAsPush) {
  struct Pushed {
    Counter counter;
    std::uint32_t slot, len;
  };
  std::vector<Pushed> history = {{0, 1, 1}, {1, 1, 1}, {2, 1, 3}, {5, 1, 1}, {6, 2, 1}, {7, 2, 1},
                                 {9, 2, 1}, {10, 2, 600}, {610, 2, 1}, {611, 3, 256}, {867, 3, 257}};
  for (Counter c = 1124; c < 1424; ++c) history.push_back({c, 4, 1});
  IdToCursor inserted, pushed;
  for (const Pushed& p : history) {
    inserted.push_insert(ID{1, p.counter}, leaf(p.slot), p.len);
    pushed.push(ID{1, p.counter}, InsertRuns(InsertRun{leaf(p.slot), p.len}));
  }
  ASSERT_EQ(cursor_runs(inserted, 1), cursor_runs(pushed, 1));
  for (std::size_t k = 0; k < pushed.fragments(1)->size(); ++k)
    EXPECT_EQ(std::get<InsertRuns>((*inserted.fragments(1))[k].target).runs(),
              std::get<InsertRuns>((*pushed.fragments(1))[k].target).runs())
        << k;
}

TEST(IdToCursor, LookupsAndGaps) {
  IdToCursor idx;
  idx.push(ID{1, 5}, InsertRuns(InsertRun{leaf(1), 3}));
  idx.push(ID{1, 20}, InsertRuns(InsertRun{leaf(2), 2}));
  idx.push(ID{1, 22}, MoveTarget{ID{1, 6}, leaf(7)});
  EXPECT_EQ(idx.leaf_of(ID{1, 6}), leaf(1));
  EXPECT_EQ(idx.leaf_of(ID{1, 21}), leaf(2));
  EXPECT_EQ(idx.leaf_of(ID{1, 22}), leaf(7));
  for (ID absent : {ID{1, 10}, ID{1, 30}, ID{1, 4}, ID{8, 5}}) EXPECT_FALSE(idx.leaf_of(absent)) << to_string(absent);
}

// A fragment is first guessed from how the peer's counters spread, and the
// peer looked up last is remembered: ids near and far from the guess, gaps,
// other peers and an index moved from one tracker to another all answer as
// a full search of the right map would.
TEST(IdToCursor, LookupsAcrossManyFragmentsAndPeers) {
  IdToCursor idx;
  // Peer 1: fragments of 2 ids at counters 0, 10, 20, ... 90, leaf = 100 + i.
  for (std::uint32_t i = 0; i < 10; ++i)
    idx.push(ID{1, static_cast<Counter>(10 * i)}, InsertRuns(InsertRun{leaf(100 + i), 2}));
  idx.push(ID{2, 3}, InsertRuns(InsertRun{leaf(7), 4}));
  const std::vector<std::pair<ID, std::optional<LeafIndex>>> cases = {
      {ID{1, 91}, leaf(109)}, {ID{1, 60}, leaf(106)}, {ID{1, 51}, leaf(105)}, {ID{1, 0}, leaf(100)},
      {ID{2, 6}, leaf(7)},    {ID{1, 31}, leaf(103)}, {ID{1, 55}, std::nullopt}, {ID{1, 12}, std::nullopt},
      {ID{2, 2}, std::nullopt}, {ID{1, 92}, std::nullopt}, {ID{3, 0}, std::nullopt}, {ID{1, 1}, leaf(100)},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(idx.leaf_of(id), want) << to_string(id);
  IdToCursor moved(std::move(idx));
  idx = IdToCursor();
  idx.push(ID{1, 0}, InsertRuns(InsertRun{leaf(1), 1}));
  for (const auto& [id, want] : cases) EXPECT_EQ(moved.leaf_of(id), want) << to_string(id);
  EXPECT_EQ(idx.leaf_of(ID{1, 0}), leaf(1));
  EXPECT_FALSE(idx.leaf_of(ID{1, 91}));
  EXPECT_FALSE(idx.leaf_of(ID{2, 3}));
}

// The search guesses a fragment from the spread of the counters: lists of
// very uneven fragments and gaps, where the guess lands far from the answer,
// must answer every id as a scan of the fragments does.
TEST(IdToCursor, LookupsInUnevenFragments) {
  struct Layout {
    const char* name;
    std::vector<std::pair<Counter, std::uint32_t>> fragments;  // counter, length
  };
  std::vector<Layout> layouts = {
      {"one long run among singles", {{0, 1}, {1, 1}, {2, 250}, {252, 1}, {253, 1}, {254, 1}, {255, 1}, {256, 1}}},
      {"singles then a far run", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {1000, 255}, {1255, 3}}},
      {"gaps of every size", {{3, 2}, {9, 1}, {10, 1}, {200, 4}, {204, 1}, {205, 1}, {206, 1}, {5000, 1}, {5002, 7}}},
      {"one fragment", {{40, 5}}},
      {"two fragments", {{40, 5}, {60, 1}}},
  };
  Layout many{"many uneven", {}};
  std::mt19937 rng(7);
  for (Counter c = 0; many.fragments.size() < 300;) {
    const std::uint32_t len = rng() % 4 == 0 ? 1 + rng() % 200 : 1;
    many.fragments.emplace_back(c, len);
    c += static_cast<Counter>(len + (rng() % 5 == 0 ? rng() % 50 : 0));
  }
  layouts.push_back(many);
  for (const Layout& l : layouts) {
    IdToCursor idx;
    for (std::size_t i = 0; i < l.fragments.size(); ++i)
      idx.push(ID{1, l.fragments[i].first},
               InsertRuns(InsertRun{leaf(static_cast<std::uint32_t>(i)), l.fragments[i].second}));
    const Counter last = l.fragments.back().first + static_cast<Counter>(l.fragments.back().second);
    for (Counter c = 0; c < last + 5; ++c) {
      std::optional<LeafIndex> want;
      for (std::size_t i = 0; i < l.fragments.size(); ++i)
        if (c >= l.fragments[i].first && c < l.fragments[i].first + static_cast<Counter>(l.fragments[i].second))
          want = leaf(static_cast<std::uint32_t>(i));
      ASSERT_EQ(idx.leaf_of(ID{1, c}), want) << l.name << " at " << c;
    }
  }
}

TEST(IdToCursor, UpdatesRepointRuns) {
  IdToCursor idx;
  idx.push(ID{1, 0}, InsertRuns(InsertRun{leaf(1), 10}));
  idx.update_insert(IdSpan{1, {3, 5}}, leaf(2));
  const auto& runs = std::get<InsertRuns>(idx.fragments(1)->front().target).small_runs();
  EXPECT_EQ(runs, (std::vector<InsertRun>{{leaf(1), 3}, {leaf(2), 2}, {leaf(1), 5}}));
  EXPECT_EQ(idx.leaf_of(ID{1, 4}), leaf(2));
  EXPECT_EQ(idx.leaf_of(ID{1, 5}), leaf(1));

  // Fragmented into 32 runs it turns into a tree; several updates in one
  // call over a short fragment rewrite it as a list again.
  IdToCursor big;
  big.push(ID{2, 0}, InsertRuns(InsertRun{leaf(1), 200}));
  for (Counter c = 0; c < 80; c += 2) big.update_insert(IdSpan{2, {c, c + 1}}, leaf(10 + static_cast<std::uint32_t>(c)));
  const auto& frag = std::get<InsertRuns>(big.fragments(2)->front().target);
  EXPECT_TRUE(frag.is_large());
  EXPECT_EQ(big.leaf_of(ID{2, 40}), leaf(50));
  EXPECT_EQ(big.leaf_of(ID{2, 41}), leaf(1));
  big.update_insert_many({{IdSpan{2, {0, 100}}, leaf(99)}, {IdSpan{2, {100, 200}}, leaf(98)}});
  const auto& again = std::get<InsertRuns>(big.fragments(2)->front().target);
  EXPECT_FALSE(again.is_large());
  EXPECT_EQ(again.small_runs(), (std::vector<InsertRun>{{leaf(99), 100}, {leaf(98), 100}}));
}

// A fragment keeps up to three runs in place and moves to a list past
// that: each step's runs and look-ups hold across the change of form.
TEST(IdToCursor, CutsAcrossTheInPlaceRuns) {
  struct Step {
    Counter from, to;
    std::uint32_t leaf;
    std::vector<InsertRun> runs;
  };
  const std::vector<Step> steps = {
      {3, 5, 2, {{leaf(1), 3}, {leaf(2), 2}, {leaf(1), 5}}},
      {0, 3, 3, {{leaf(3), 3}, {leaf(2), 2}, {leaf(1), 5}}},
      {6, 7, 4, {{leaf(3), 3}, {leaf(2), 2}, {leaf(1), 1}, {leaf(4), 1}, {leaf(1), 3}}},
      {9, 10, 5, {{leaf(3), 3}, {leaf(2), 2}, {leaf(1), 1}, {leaf(4), 1}, {leaf(1), 2}, {leaf(5), 1}}},
  };
  IdToCursor idx;
  idx.push(ID{1, 0}, InsertRuns(InsertRun{leaf(1), 10}));
  for (const Step& st : steps) {
    idx.update_insert(IdSpan{1, {st.from, st.to}}, leaf(st.leaf));
    const auto& runs = std::get<InsertRuns>(idx.fragments(1)->front().target);
    EXPECT_EQ(runs.small_runs(), st.runs) << st.from;
    Counter c = 0;
    for (const InsertRun& r : st.runs)
      for (std::uint32_t k = 0; k < r.len; ++k, ++c) EXPECT_EQ(idx.leaf_of(ID{1, c}), r.leaf) << c;
    EXPECT_FALSE(idx.leaf_of(ID{1, 10}));
  }
  // A typed element still grows a one-run fragment in place.
  IdToCursor typing;
  typing.push_insert(ID{2, 0}, leaf(6), 1);
  typing.push_insert(ID{2, 1}, leaf(6), 1);
  EXPECT_EQ(std::get<InsertRuns>(typing.fragments(2)->front().target).small_runs(),
            (std::vector<InsertRun>{{leaf(6), 2}}));
}

// Runs repointed in place and batches of updates rewritten run by run give
// what an element-by-element map would, and a rewritten fragment is packed.
TEST(IdToCursor, UpdatesMatchAnElementMap) {
  struct Case {
    unsigned seed;
    std::uint32_t fragment;  // ids per pushed insert
    std::uint32_t max_span;  // of one update
  };
  for (Case c : {Case{1, 10, 4}, Case{2, 40, 12}, Case{3, 256, 30}, Case{4, 300, 80}, Case{5, 7, 20}}) {
    SCOPED_TRACE(c.seed);
    std::mt19937 rng(c.seed);
    const std::uint32_t n = 600;
    IdToCursor idx;
    for (std::uint32_t at = 0; at < n; at += c.fragment)
      idx.push(ID{1, static_cast<Counter>(at)}, InsertRuns(InsertRun{leaf(0), std::min(c.fragment, n - at)}));
    std::vector<std::uint32_t> model(n, 0);
    for (int round = 0; round < 300; ++round) {
      std::vector<std::pair<IdSpan, LeafIndex>> batch;
      for (std::uint32_t k = 1 + rng() % 4; k-- > 0;) {
        auto lo = static_cast<Counter>(rng() % n);
        auto hi = static_cast<Counter>(std::min<std::uint32_t>(n, lo + 1 + rng() % c.max_span));
        std::uint32_t slot = 1 + rng() % 4;
        IdSpan span = rng() % 3 == 0 ? IdSpan{1, {static_cast<Counter>(hi - 1), static_cast<Counter>(lo - 1)}}
                                     : IdSpan{1, {lo, hi}};
        batch.emplace_back(span, leaf(slot));
        for (Counter i = lo; i < hi; ++i) model[static_cast<std::size_t>(i)] = slot;
      }
      if (batch.size() == 1) {
        idx.update_insert(batch[0].first, batch[0].second);
      } else {
        idx.update_insert_many(batch);
      }
      for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(idx.leaf_of(ID{1, static_cast<Counter>(i)}), leaf(model[i])) << "round " << round << " id " << i;
      for (const IdFragment& f : *idx.fragments(1)) {
        const auto& runs = std::get<InsertRuns>(f.target);
        std::uint32_t sum = 0;
        for (const InsertRun& r : runs.runs()) {
          EXPECT_GT(r.len, 0u);
          sum += r.len;
        }
        EXPECT_EQ(sum, runs.len());
      }
    }
    // A batch over one short fragment leaves it packed.
    idx.update_insert_many({{IdSpan{1, {0, 2}}, leaf(7)}, {IdSpan{1, {2, 4}}, leaf(7)}});
    const auto& first = std::get<InsertRuns>(idx.fragments(1)->front().target);
    if (first.len() <= IdToCursor::kRewriteLimit) {
      auto runs = first.runs();
      EXPECT_EQ(runs.front().leaf, leaf(7));
      EXPECT_GE(runs.front().len, 4u);
      for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_FALSE(runs[i - 1].leaf == runs[i].leaf);
    }
  }
}

TEST(IdToCursor, IterWalksAscending) {
  IdToCursor idx;
  idx.push(ID{1, 0}, InsertRuns(InsertRun{leaf(1), 10}));
  idx.update_insert(IdSpan{1, {6, 8}}, leaf(2));
  idx.push(ID{1, 10}, IdSpan{4, {9, 6}});  // a backwards delete of 4's ids 7..9
  auto items = idx.iter(IdSpan{1, {11, 3}});  // backwards: ids 4..11
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].span, (IdSpan{1, {4, 6}}));
  EXPECT_EQ(items[1].leaf, leaf(2));
  EXPECT_EQ(items[1].span, (IdSpan{1, {6, 8}}));
  EXPECT_EQ(items[2].span, (IdSpan{1, {8, 10}}));
  EXPECT_EQ(items[3].kind, IdCursorItem::Kind::Delete);
  EXPECT_EQ(items[3].span, (IdSpan{4, {9, 7}}));  // the first two of the stored three, in their direction
}

}  // namespace
}  // namespace vorn
