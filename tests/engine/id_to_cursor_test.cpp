#include "engine/container/richtext/tracker/id_to_cursor.h"

#include <gtest/gtest.h>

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
