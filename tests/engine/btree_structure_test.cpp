// Shapes and edge cases of the tree's building blocks.

#include <gtest/gtest.h>

#include "engine/fault_text.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/block_spec.h"
#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"

namespace vorn::test_support {
namespace {

using Tree = BTree<BlockSpec>;

// Distinct odd tags: these elements never merge and are never taken inside.
std::vector<Block> distinct(const std::vector<std::uint32_t>& lens) {
  // Element i gets tag 2i + 1, so {3, 0, 4} becomes {1, 3}, {3, 0}, {5, 4}; an element's original
  // place can be read from its tag.
  std::vector<Block> out;
  for (std::size_t i = 0; i < lens.size(); ++i) out.push_back(Block{static_cast<std::uint32_t>(2 * i + 1), lens[i]});
  return out;
}
// With length 1 throughout, position, element number and running length coincide.
std::vector<Block> ones(std::size_t n) { return distinct(std::vector<std::uint32_t>(n, 1)); }

// Child counts: a bottom node prints its count, an upper node its children.
std::string shape(const Tree& t, Index n) {
  // Looks at the first child only, relying on the children of a node being of one kind. An empty
  // root prints 0, and (10 1) is a root over two bottom nodes with ten leaves and one.
  const auto& node = *t.nodes().get(n);
  if (node.children.empty() || node.children[0].index.is_leaf()) return std::to_string(node.children.size());
  std::string s = "(";
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    if (i) s += ' ';
    s += shape(t, node.children[i].index.index);
  }
  return s + ")";
}
std::string shape(const Tree& t) { return shape(t, t.root()); }

std::vector<Block> elems(const Tree& t) {
  std::vector<Block> out;
  for (const Block& b : t.iter()) out.push_back(b);
  return out;
}

// A bulk build puts ten children into a node before it opens the next, and adds a level while more
// than one node is left. 101 leaves make eleven bottom nodes, these need two upper nodes, and a
// root goes on top. The short last node is accepted by check_btree.
TEST(BTreeBuild, FromElemsShapes) {
  struct Case {
    std::size_t n;
    const char* shape;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {10, "10"},
      {11, "(10 1)"},
      {101, "((10 10 10 10 10 10 10 10 10 10) (1))"},
  };
  for (const auto& c : cases) {
    Tree t = Tree::from_elems(ones(c.n));
    EXPECT_EQ(shape(t), c.shape) << c.n;
    EXPECT_EQ(check_btree(t), "") << c.n;
    EXPECT_EQ(t.root_cache().len, c.n);
  }
  Tree two = Tree::from_elems({Block{1, 2}, Block{1, 3}});  // mergeable neighbours stay apart
  EXPECT_EQ(two.leaves().len(), 2u);
}

// Bulk builds leave room in every node, so the insertions that follow can
// take a node to 12 and split it instead of overflowing it.
TEST(BTreeBuild, BulkNodesLeaveRoomForInsertion) {
  // The sizes straddle 12 and 12 * 12, where nodes packed with twelve children would be full on
  // one level or on two.
  for (std::size_t n : {12u, 13u, 144u, 145u}) {
    Tree t;
    t.insert_many_at_cursor(std::nullopt, ones(n));
    EXPECT_EQ(check_btree(t), "") << n;
    for (std::uint64_t pos = 0; pos <= n; pos += 3) {
      // The tag is odd and larger than 2 * 144 + 1 = 289, the highest that ones gives here, and
      // steps of three keep the inserted blocks apart. None of them can merge, so each insertion
      // adds a leaf.
      t.insert<LengthFinder<BlockSpec>>(pos, Block{1000001, 1});
      ASSERT_EQ(check_btree(t), "") << n << " at " << pos;
    }
  }
  Tree t;
  t.insert_many_at_cursor(std::nullopt, ones(12));
  EXPECT_EQ(shape(t), "(10 2)");
}

TEST(BTreeBuild, CloneAndPurge) {
  Tree t = Tree::from_elems(ones(30));
  Tree copy = t;
  auto first = copy.first_leaf();
  // Writing through get_elem_mut leaves the caches above the leaf as they were, so the propagation
  // on the next line has to follow before check_btree can pass. The source tree must keep its own
  // element with tag 1.
  copy.get_elem_mut(*first)->tag = 99;
  copy.propagate_leaf_cache(*first, true, std::nullopt);
  EXPECT_EQ(t.get_elem(*first)->tag, 1u);
  EXPECT_EQ(check_btree(copy), "");
  EXPECT_EQ(fault_text([] { ArenaIndex::Internal({}).unwrap_leaf(); }), "unwrap_leaf on internal node");
  EXPECT_EQ(fault_text([] { ArenaIndex::Leaf({}).unwrap_internal(); }), "unwrap_internal on leaf node");
}

TEST(BTreeQuery, BoundaryRule) {
  Tree empty;
  EXPECT_FALSE(empty.query_by_len(0).first.has_value());
  EXPECT_FALSE(empty.end_cursor().has_value());
  EXPECT_FALSE(empty.first_leaf().has_value());

  // The elements cover 0 to 3, nothing, and 3 to 7. Position 3 therefore skips the empty element
  // and starts the third one. Position 7 is the total, so it is not found and sits at the end of
  // the last leaf, and 9 goes two further, to 4 + 2 = 6.
  Tree t = Tree::from_elems(distinct({3, 0, 4}));
  auto leaves = std::vector<LeafIndex>{};
  t.leaves().for_each([&](Index i, const auto&) { leaves.push_back(LeafIndex{i}); });
  struct Case {
    std::uint64_t pos;
    std::size_t leaf;
    std::uint64_t offset;
    bool found;
  } cases[] = {{0, 0, 0, true}, {2, 0, 2, true}, {3, 2, 0, true}, {7, 2, 4, false}, {9, 2, 6, false}};
  for (const auto& c : cases) {
    auto [r, f] = t.query_by_len(c.pos);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cursor.leaf, leaves[c.leaf]) << c.pos;
    EXPECT_EQ(r->cursor.offset, c.offset) << c.pos;
    EXPECT_EQ(r->found, c.found) << c.pos;
  }
  Tree zeros = Tree::from_elems(distinct({0, 0}));
  auto r = zeros.query_by_len(5).first;
  EXPECT_EQ(r->cursor.leaf, *zeros.last_leaf());
  EXPECT_EQ(r->cursor.offset, 5u);
  EXPECT_FALSE(r->found);
}

TEST(BTreeQuery, PrefixCachesAndLeafOrder) {
  Tree t = Tree::from_elems(ones(40));
  std::vector<LeafIndex> order;
  t.leaves().for_each([&](Index i, const auto&) { order.push_back(LeafIndex{i}); });  // slots follow element order
  int caches = 0;
  t.prefix_cache_before_leaf(Cursor{order[0], 0}, [&](const BlockCache&) { ++caches; }, [](const Block&, std::uint64_t) {});
  EXPECT_EQ(caches, 0);
  std::uint64_t pos = 0;
  // The leaves are built as (10 10 10 10). Leaf 27 is the eighth entry of the third node: 20 units
  // lie in the two nodes before it and 7 in the entries to its left.
  t.prefix_cache_before_leaf(
      Cursor{order[27], 0}, [&](const BlockCache& c) { pos += c.len; }, [&](const Block&, std::uint64_t o) { pos += o; });
  EXPECT_EQ(pos, 27u);
  EXPECT_EQ(t.compare_leaf_order(std::nullopt, std::nullopt), std::strong_ordering::equal);
  EXPECT_EQ(t.compare_leaf_order(std::nullopt, order[0]), std::strong_ordering::greater);
  EXPECT_EQ(t.compare_leaf_order(order[3], order[5]), std::strong_ordering::less);    // one parent
  EXPECT_EQ(t.compare_leaf_order(order[35], order[5]), std::strong_ordering::greater);  // different parents
  EXPECT_EQ(t.path_of_node(ArenaIndex::Internal(t.root())).size(), 1u);
  EXPECT_EQ(t.path_of_node(order[12]).size(), 3u);
}

TEST(BTreeInsert, SplitLeafCases) {
  Tree t = Tree::from_elems(distinct({4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}));  // (10 1)
  std::vector<LeafIndex> l;
  t.leaves().for_each([&](Index i, const auto&) { l.push_back(LeafIndex{i}); });
  // A cursor on a border cuts nothing. The result only tells where a new leaf would go: insert_at
  // is the slot in the parent, next the cursor of the element that would follow, and prev_sibling
  // the leaf before the one asked about.
  auto s0 = t.split_leaf(Cursor{l[0], 0});
  EXPECT_EQ(s0.next, (Cursor{l[0], 0}));
  EXPECT_EQ(s0.insert_at, 0u);
  EXPECT_FALSE(s0.prev_sibling.has_value());
  EXPECT_FALSE(s0.new_leaf.has_value());
  auto s1 = t.split_leaf(Cursor{l[1], 4});  // end of an inner entry
  EXPECT_EQ(s1.next, (Cursor{l[2], 0}));
  EXPECT_EQ(s1.insert_at, 2u);
  EXPECT_EQ(s1.prev_sibling, l[0]);
  auto s9 = t.split_leaf(Cursor{l[9], 4});  // end of a parent's last entry
  EXPECT_EQ(s9.next, (Cursor{l[10], 0}));
  auto s10 = t.split_leaf(Cursor{l[10], 4});  // end of the tree
  EXPECT_FALSE(s10.next.has_value());
  EXPECT_EQ(shape(t), "(10 1)");
  // The leaf of 4 becomes 1 and 3, and the second part takes a slot in the same parent.
  auto cut = t.split_leaf(Cursor{l[3], 1});  // parent of 10: no node split
  ASSERT_TRUE(cut.new_leaf.has_value());
  EXPECT_EQ(shape(t), "(11 1)");
  // One more child would bring the node to twelve, so its eleven are first split into 5 and 6; the
  // cut leaf lies in the second half, which grows to 7.
  t.split_leaf(Cursor{l[5], 2});  // parent of 11: split first
  EXPECT_EQ(shape(t), "(5 7 1)");
  EXPECT_EQ(check_btree(t), "");
  std::string msg = fault_text([&] { t.split_leaf(Cursor{l[0], 9}); });
  EXPECT_TRUE(msg.starts_with("elem.rle_len=4 but pos.offset=9 Elem:Block { tag: 1, len: 4 }")) << msg;
}

TEST(BTreeInsert, OfferedToTheElementFirst) {
  Tree t = Tree::from_elems({Block{2, 4}, Block{3, 4}});
  auto first = *t.first_leaf();
  auto last = *t.last_leaf();
  // Even tags are taken inside: no leaf, the cursor stays.
  auto [c1, r1] = t.insert_at_cursor(Cursor{first, 2}, Block{2, 5});
  // The block adds its 5 units to the 4 of {2, 4}, giving the {2, 9} seen at the end.
  EXPECT_EQ(c1, (Cursor{first, 2}));
  EXPECT_FALSE(r1.has_value());
  EXPECT_EQ(t.leaves().len(), 2u);
  // Odd tags merge at the front or the end only.
  auto [c2, r2] = t.insert_at_cursor(Cursor{last, 0}, Block{3, 1});
  EXPECT_EQ(c2, (Cursor{last, 0}));
  // The merge at the front made this element 5 long, so offset 5 is its end.
  auto [c3, r3] = t.insert_at_cursor(Cursor{last, 5}, Block{3, 1});
  EXPECT_EQ(c3, (Cursor{last, 5}));
  EXPECT_EQ(t.get_elem(last)->len, 6u);
  // Neither: a new leaf before the cursor's leaf at offset 0...
  auto [c4, r4] = t.insert_at_cursor(Cursor{last, 0}, Block{5, 1});
  EXPECT_NE(c4.leaf, last);
  EXPECT_FALSE(r4.has_value());
  // ...and three leaves strictly inside.
  auto [c5, r5] = t.insert_at_cursor(Cursor{last, 2}, Block{7, 1});
  // The second value is the leaf with the part behind the cut: 6 units split at 2 leave 2 in front
  // and 4 in this one.
  ASSERT_TRUE(r5.has_value());
  EXPECT_EQ(t.get_elem(*r5)->len, 4u);
  EXPECT_EQ(elems(t), (std::vector<Block>{{2, 9}, {5, 1}, {3, 2}, {7, 1}, {3, 4}}));
  EXPECT_EQ(check_btree(t), "");
}

TEST(BTreeInsert, PushMergesOrSplits) {
  Tree t;
  for (std::uint32_t i = 0; i < 11; ++i) t.push(Block{2 * i + 1, 1});
  EXPECT_EQ(shape(t), "11");
  // Tag 21 is that of the last element, so the block joins it, and the cursor marks where the
  // added part begins: behind the one unit already there.
  Cursor merged = t.push(Block{21, 2});
  EXPECT_EQ(merged, (Cursor{*t.last_leaf(), 1}));
  t.push(Block{23, 1});
  EXPECT_EQ(shape(t), "(6 6)");
  EXPECT_EQ(check_btree(t), "");
}

// Leaves changed in place take their differences in one call: runs of
// leaves under one parent share the climb, and a parent met again after
// another, or a lone last leaf, still gets every difference once.
TEST(BTreePropagate, LeafDiffsSharedByParent) {
  Tree t = Tree::from_elems(ones(101));
  std::vector<LeafIndex> leaves;
  auto it = t.iter_range_from_leaf(Cursor{*t.first_leaf(), 0});
  while (auto item = it.next()) leaves.push_back(item->leaf);
  ASSERT_EQ(leaves.size(), 101u);
  std::vector<std::pair<LeafIndex, BlockDiff>> diffs;
  std::uint64_t added = 0;
  // With ten leaves to a bottom node, 0, 1 and 2 share the first, 25 to 27 the third, 99 is in the
  // tenth, and 100 is alone under its own upper node. The lengths grow by 1, 2, 2, 3, 3, 1, 2 and
  // 1, fifteen in all, so the root must reach 116.
  for (std::size_t k : {0, 1, 25, 2, 26, 27, 100, 99}) {
    Block& b = *t.get_elem_mut(leaves[k]);
    // Has to be copied before the length changes, or the difference would come out as zero.
    const BlockCache old = BlockSpec::elem_cache(b);
    b.len += static_cast<std::uint32_t>(k % 3 + 1);
    added += k % 3 + 1;
    diffs.emplace_back(leaves[k], BlockSpec::cache_diff(BlockSpec::elem_cache(b), old));
  }
  t.apply_leaf_diffs(diffs);
  EXPECT_EQ(check_btree(t), "");
  EXPECT_EQ(t.root_cache().len, 101 + added);
}

TEST(BTreeRemove, RebalancingOutcomes) {
  // A node left with five children turns to its neighbour. In the cases here a joint count of
  // eleven merges the two, while 12 and 14 are shared out evenly, as 6 and 6 or 7 and 7. The order
  // of the drops matters, since it decides which node runs short and how full the other is by
  // then.
  struct Case {
    std::size_t drop_a, drop_b;  // leaves removed from the first and the second node of (10 10)
    bool b_first;
    const char* shape;
  } cases[] = {
      {4, 5, false, "11"},     // 6 + 5: merged; the root collapses onto the survivor
      {3, 5, false, "(6 6)"},  // 7 + 5: one child moves over
      {5, 1, true, "(7 7)"},   // 5 + 9, a first child: two move over
      {0, 0, false, "(10 10)"},
  };
  for (const auto& c : cases) {
    Tree t = Tree::from_elems(ones(20));
    std::vector<LeafIndex> l;
    t.leaves().for_each([&](Index i, const auto&) { l.push_back(LeafIndex{i}); });
    auto drop_a = [&] {
      for (std::size_t i = 0; i < c.drop_a; ++i) ASSERT_TRUE(t.remove_leaf(l[i]).has_value());
    };
    auto drop_b = [&] {
      // The second node starts at leaf 10. Leaf indexes stay usable while other leaves are
      // removed, so the list gathered at the start serves for both nodes.
      for (std::size_t i = 0; i < c.drop_b; ++i) ASSERT_TRUE(t.remove_leaf(l[10 + i]).has_value());
    };
    if (c.b_first) drop_b();
    drop_a();
    if (!c.b_first) drop_b();
    EXPECT_EQ(shape(t), c.shape);
    EXPECT_EQ(check_btree(t), "");
    EXPECT_EQ(t.root_cache().len, 20 - c.drop_a - c.drop_b);
  }
  Tree one;
  LeafIndex only = one.push(Block{1, 3}).leaf;
  EXPECT_EQ(one.remove_leaf(only), (Block{1, 3}));
  EXPECT_FALSE(one.remove_leaf(only).has_value());
  EXPECT_TRUE(one.is_empty());
  EXPECT_EQ(one.root_cache(), BlockCache{});
  one.push(Block{1, 1});
  EXPECT_EQ(check_btree(one), "");
}

TEST(BTreeIter, RangesAndDrains) {
  Tree empty;
  EXPECT_EQ(empty.iter().next(), nullptr);

  Tree t = Tree::from_elems(distinct({3, 3, 3}));
  std::vector<LeafIndex> l;
  t.leaves().for_each([&](Index i, const auto&) { l.push_back(LeafIndex{i}); });
  auto collect = [&](Tree::RangeCover it) {
    std::vector<std::tuple<std::uint32_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>> out;
    while (auto c = it.next()) out.emplace_back(c->elem->tag, c->start, c->end);
    return out;
  };
  using Item = std::tuple<std::uint32_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  // The end cursor is exclusive. At offset 0 of the third leaf it leaves that leaf out altogether,
  // while offset 1 below brings it in with an end of 1. An unset start or end means the element is
  // covered up to that side.
  EXPECT_EQ(collect(t.iter_range(Cursor{l[0], 2}, Cursor{l[2], 0})),
            (std::vector<Item>{{1, 2, std::nullopt}, {3, std::nullopt, std::nullopt}}));
  EXPECT_EQ(collect(t.iter_range(Cursor{l[0], 2}, Cursor{l[2], 1})),
            (std::vector<Item>{{1, 2, std::nullopt}, {3, std::nullopt, std::nullopt}, {5, std::nullopt, 1}}));

  Tree list = Tree::from_elems(ones(10));
  std::vector<std::uint32_t> got;
  {
    auto d = list.drain_by_len(2, 5);
    while (auto e = d.next()) got.push_back(e->tag);
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{5, 7, 9}));
  EXPECT_EQ(list.root_cache().len, 7u);
  EXPECT_EQ(check_btree(list), "");

  Tree one = Tree::from_elems({Block{1, 10}});
  {
    auto d = one.drain_by_len(3, 7);
    // Both ends are cut inside the same element: 3 units stay, 4 are handed out, 3 stay. The two
    // that remain are not joined although their tags match.
    EXPECT_EQ(d.next(), (Block{1, 4}));
    EXPECT_FALSE(d.next().has_value());
  }
  EXPECT_EQ(elems(one), (std::vector<Block>{{1, 3}, {1, 3}}));

  Tree big = Tree::from_elems(ones(500));
  {
    // Reading a single element must still take out all 300, leaving 200, once the drain is
    // destroyed at the end of the block.
    auto d = big.drain_by_len(100, 400);
    d.next();  // abandoned after one element
  }
  EXPECT_EQ(big.root_cache().len, 200u);
  EXPECT_EQ(check_btree(big), "");
  { auto d = big.drain_by_len(0, 200); }
  EXPECT_TRUE(big.is_empty());
  EXPECT_EQ(big.nodes().len(), 1u);
  EXPECT_EQ(check_btree(big), "");
}

TEST(BTreeUpdate, LeafUpdates) {
  Tree t;
  LeafIndex only = t.push(Block{1, 3}).leaf;
  // Length zero removes the leaf, and the new element offered along with it is lost too, so the
  // tree ends up empty.
  t.update_leaf(only, [](Block& b) {
    b.len = 0;
    return LeafUpdate<Block>{true, Block{9, 9}, std::nullopt};
  });
  EXPECT_TRUE(t.is_empty());
  t.push(Block{1, 1});
  EXPECT_EQ(check_btree(t), "");

  Tree m = Tree::from_elems({Block{1, 2}, Block{3, 2}});
  LeafIndex first = *m.first_leaf();
  m.update_leaf(first, [](Block&) { return LeafUpdate<Block>{false, Block{3, 5}, std::nullopt}; });
  EXPECT_EQ(elems(m), (std::vector<Block>{{1, 2}, {3, 7}}));  // joined the next entry's front
  m.update_leaf(first, [](Block&) { return LeafUpdate<Block>{false, std::nullopt, Block{7, 1}}; });
  EXPECT_EQ(m.leaves().len(), 2u);  // a second element without a first is dropped

  Tree full = Tree::from_elems(ones(10));
  LeafIndex l3 = full.query_by_len(3).first->cursor.leaf;
  full.update_leaf(l3, [](Block& b) {
    b.len = 2;
    return LeafUpdate<Block>{true, Block{100, 1}, Block{102, 1}};
  });
  EXPECT_EQ(shape(full), "(7 5)");  // 10 + 2 would fill the node: it splits first
  EXPECT_EQ(check_btree(full), "");
  std::vector<Block> e = elems(full);
  EXPECT_EQ(e[3], (Block{7, 2}));
  EXPECT_EQ(e[4], (Block{100, 1}));
  EXPECT_EQ(e[5], (Block{102, 1}));
}

// Indexes that point at leaves re-point exactly at what these return.
TEST(BTreeUpdate, ReportsTheLeavesHoldingNewElements) {
  Tree t = Tree::from_elems(ones(10));
  LeafIndex l3 = t.query_by_len(3).first->cursor.leaf;
  NewLeaves two = t.update_leaf(l3, [](Block& b) {
    b.len = 2;
    return LeafUpdate<Block>{true, Block{100, 1}, Block{102, 1}};
  });
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(*t.get_elem(two[0]), (Block{100, 1}));
  EXPECT_EQ(*t.get_elem(two[1]), (Block{102, 1}));
  EXPECT_EQ(check_btree(t), "");

  Tree m = Tree::from_elems({Block{1, 2}, Block{3, 2}});
  LeafIndex first = *m.first_leaf();
  NewLeaves merged = m.update_leaf(first, [](Block&) { return LeafUpdate<Block>{false, Block{3, 5}, std::nullopt}; });
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], *m.last_leaf());  // the next entry took it
  EXPECT_TRUE(m.update_leaf(first, [](Block&) { return LeafUpdate<Block>{}; }).empty());

  // Cutting both ends inside one element: the end cut's leaf, then the start cut's.
  Tree r = Tree::from_elems({Block{1, 10}});
  // This index stays with the front part after both cuts, as the last check on it shows.
  LeafIndex whole = *r.first_leaf();
  NewLeaves cut = r.update_cursor_range(Cursor{whole, 3}, Cursor{whole, 7}, [](Block&) -> std::optional<BlockDiff> {
    return std::nullopt;
  });
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(*r.get_elem(cut[0]), (Block{1, 3}));  // 7..10
  EXPECT_EQ(*r.get_elem(cut[1]), (Block{1, 4}));  // 3..7
  EXPECT_EQ(*r.get_elem(whole), (Block{1, 3}));
  EXPECT_EQ(check_btree(r), "");
  // Cuts on element borders create nothing.
  EXPECT_TRUE(r.update_cursor_range(Cursor{whole, 0}, Cursor{cut[0], 0}, [](Block&) -> std::optional<BlockDiff> {
                 return std::nullopt;
               }).empty());
  // A range update over many leaves reports only the two end cuts.
  Tree big = Tree::from_elems(std::vector<Block>(40, Block{2, 4}));
  // Forty blocks of 4 cover 0 to 160. Position 6 falls inside the second, 4 to 8, and 150 inside
  // the one from 148 to 152, so two leaves are created. The end cut comes first in the result.
  NewLeaves ends = big.update_range(6, 150, [](Block& b) -> std::optional<BlockDiff> {
    b.tag = 4;
    // The length is unchanged, while the sum weighs each tag by its length: raising the tag from 2
    // to 4 adds 2 per unit.
    return BlockDiff{0, 2 * static_cast<std::int64_t>(b.len)};
  });
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(*big.get_elem(ends[0]), (Block{2, 2}));  // 150..152
  EXPECT_EQ(*big.get_elem(ends[1]), (Block{4, 2}));  // 6..8
  EXPECT_EQ(check_btree(big), "");
}

TEST(BTreeUpdate, BatchInsertion) {
  std::vector<Block> v = {{1, 1}, {1, 1}, {3, 1}, {5, 1}, {5, 1}};
  Tree::merge_adjacent_elements(v);
  EXPECT_EQ(v, (std::vector<Block>{{1, 2}, {3, 1}, {5, 2}}));
  std::vector<Block> three = {{1, 1}, {1, 1}, {1, 1}};
  Tree::merge_adjacent_elements(three);
  // Three equal blocks leave two, so a caller cannot count on a run being joined completely.
  EXPECT_EQ(three.size(), 2u);

  Tree t = Tree::from_elems({Block{1, 2}, Block{3, 2}});
  Cursor at{*t.last_leaf(), 0};
  // The batch goes between {1, 2} and {3, 2}. Its leading ones join the element before, which
  // reaches 4, its trailing {3, 1} joins the one behind, which reaches 3, and just {5, 1} needs a
  // leaf.
  t.insert_many_at_cursor(at, {Block{1, 1}, Block{1, 1}, Block{5, 1}, Block{3, 1}});
  EXPECT_EQ(elems(t), (std::vector<Block>{{1, 4}, {5, 1}, {3, 3}}));
  EXPECT_EQ(fault_text([&] { t.insert_many_at_cursor(std::nullopt, {Block{7, 1}, Block{9, 1}}); }),
            "Cursor must be provided when tree is not empty");
  // At the end of the last leaf, after it took the leading elements.
  t.insert_many_at_cursor(t.end_cursor(), {Block{3, 1}, Block{11, 1}, Block{13, 1}});
  EXPECT_EQ(elems(t), (std::vector<Block>{{1, 4}, {5, 1}, {3, 4}, {11, 1}, {13, 1}}));
  EXPECT_EQ(check_btree(t), "");
}

TEST(BTreeUpdate, RangeUpdates) {
  Tree t = Tree::from_elems(distinct({10}));
  int calls = 0;
  auto count = [&](Block&) -> std::optional<BlockDiff> {
    ++calls;
    return std::nullopt;
  };
  // An empty range calls nothing back, yet the element is still cut at 4, into 4 and 6. The next
  // update cuts the second part at 6 and 8, into three of 2.
  t.update_range(4, 4, count);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(t.leaves().len(), 2u);
  t.update_range(6, 8, count);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(elems(t), (std::vector<Block>{{1, 4}, {1, 2}, {1, 2}, {1, 2}}));
  std::vector<std::uint32_t> seen;
  t.update_range(0, 10, [&](Block& b) -> std::optional<BlockDiff> {
    // All four elements are visited although three of them vanish: dropping emptied leaves must
    // not disturb the walk.
    seen.push_back(b.len);
    BlockCache before = BlockSpec::elem_cache(b);
    b.len = b.len == 2 ? 0 : b.len;
    return BlockSpec::cache_diff(BlockSpec::elem_cache(b), before);
  });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4, 2, 2, 2}));
  EXPECT_EQ(elems(t), (std::vector<Block>{{1, 4}}));
  EXPECT_EQ(check_btree(t), "");
  Tree empty;
  // Even the range 0 to 0 has to be located, which an empty tree cannot do.
  EXPECT_EQ(fault_text([&] { empty.update_range(0, 0, count); }), kUnwrapNone);
}

TEST(BTreePropagate, DiffMaps) {
  Tree t = Tree::from_elems(ones(30));
  std::vector<LeafIndex> l;
  t.leaves().for_each([&](Index i, const auto&) { l.push_back(LeafIndex{i}); });
  CacheDiffMap<BlockDiff> diffs;
  for (std::size_t i : {0u, 1u, 25u}) {
    // A direct write needs a matching difference. The length goes from 1 to 3, which adds 2 to the
    // length and 2 * tag to the sum; three such leaves bring the root from 30 to 36.
    t.get_elem_mut(l[i])->len = 3;
    diffs[l[i]] = BlockDiff{2, 2 * static_cast<std::int64_t>(t.get_elem(l[i])->tag)};
  }
  diffs[ArenaIndex::Internal(t.root())] = BlockDiff{1000, 0};  // never applied to the root
  t.propagate_diff_map(std::move(diffs));
  EXPECT_EQ(t.root_cache().len, 36u);
  EXPECT_EQ(check_btree(t), "");
  t.propagate_diff_map({});
  EXPECT_EQ(check_btree(t), "");
}

TEST(BTreeDebug, Forms) {
  EXPECT_EQ(debug_string(ArenaIndex::Leaf(Index{1, {2}})), "Leaf(Index { slot: 1, generation: Generation(2) })");
  EXPECT_EQ(debug_string(LeafIndex{Index{0, {1}}}), "LeafIndex(Index { slot: 0, generation: Generation(1) })");
  EXPECT_EQ(debug_string(Idx{ArenaIndex::Internal(Index{0, {1}}), 3}),
            "Idx { arena: Internal(Index { slot: 0, generation: Generation(1) }), arr: 3 }");
  EXPECT_EQ(debug_string(Child<BlockCache>{ArenaIndex::Leaf(Index{0, {1}}), BlockCache{2, 3}}),
            "Child { index: Leaf(Index { slot: 0, generation: Generation(1) }), cache: BlockCache { len: 2, sum: 3 } }");
}

}  // namespace
}  // namespace vorn::test_support
