// Random operation sequences against a plain vector model, with the full
// invariant check after every operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/block_spec.h"
#include "engine/btree/btree.h"
#include "engine/btree/btree_check.h"

namespace vorn::test_support {
namespace {

// Applies random operations to the tree and to model_, a flat vector with one tag per unit of
// length, so a tree position is also an index into the vector. How the tree cuts or joins elements
// does not matter to the comparison: {3, 2} next to {3, 1} and a single {3, 3} are both 3, 3, 3 in
// the model. Zero-length elements leave no trace there.
template <class S>
class ModelHarness {
 public:
  using Tree = BTree<S>;
  using Finder = LengthFinder<S>;

  explicit ModelHarness(std::uint64_t seed, std::size_t target) : rng_(seed), target_(target) {}

  // An ASSERT_* macro returns only from the function it stands in, so the loop has to look for a
  // fatal failure itself; otherwise it would go on with a tree and a model that already differ.
  // check_every is a divisor and must not be zero. The final verify covers the steps since the
  // last check.
  void run(int steps, int check_every) {
    for (int i = 0; i < steps; ++i) {
      step_ = i;
      one_op();
      if (i % check_every == 0) verify();
      if (::testing::Test::HasFatalFailure()) return;
    }
    verify();
  }

  std::size_t max_depth_seen() const { return max_depth_; }

 private:
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {  // inclusive
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  // One block in ten has 6 to 40 units, the rest 0 to 5, so empty blocks are inserted too. Eight
  // tags are few enough that neighbours often match.
  Block random_block() {
    auto len = static_cast<std::uint32_t>(uniform(0, 9) == 0 ? uniform(6, 40) : uniform(0, 5));
    return Block{static_cast<std::uint32_t>(uniform(0, 7)), len};
  }
  std::uint64_t total() const { return model_.size(); }

  std::vector<LeafIndex> leaves_in_order() const {
    std::vector<LeafIndex> out;
    auto first = tree_.first_leaf();
    if (!first) return out;
    auto it = tree_.iter_range_from_leaf(Cursor{*first, 0});
    while (auto item = it.next()) out.push_back(item->leaf);
    return out;
  }
  // Adds up the lengths of what lies before the cursor's leaf, then the offset inside it, which
  // leads from a cursor back to a model index.
  std::uint64_t position_of(Cursor c) const {
    std::uint64_t pos = 0;
    tree_.prefix_cache_before_leaf(
        c, [&](const BlockCache& cache) { pos += cache.len; }, [&](const Block&, std::uint64_t off) { pos += off; });
    return pos;
  }
  // Needs a tree with at least one leaf: size() - 1 would wrap around on an empty list.
  LeafIndex random_leaf() {
    std::vector<LeafIndex> all;
    tree_.leaves().for_each([&](Index i, const auto&) { all.push_back(LeafIndex{i}); });
    return all[uniform(0, all.size() - 1)];
  }
  void model_insert(std::uint64_t pos, const Block& b) {
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(pos), b.len, b.tag);
  }
  void model_erase(std::uint64_t a, std::uint64_t b) {
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(a), model_.begin() + static_cast<std::ptrdiff_t>(b));
  }

  void one_op() {
    // Below the target the mix leans towards insertion, at or above it towards removal, which
    // keeps the size near the target. Cases 0 and 1, for instance, insert for certain while
    // growing, but only one time in three afterwards, with a drain otherwise.
    bool grow = total() < target_;
    switch (uniform(0, 13)) {
      case 0:
      case 1:
        if (grow || uniform(0, 2) == 0) return op_insert();
        return op_drain();
      case 2: return op_push();
      case 3:
      case 4:
        if (!grow || uniform(0, 2) == 0) return op_remove_leaf();
        return op_batch_insert();
      case 5: return op_drain();
      case 6: return op_range_update();
      case 7: return op_batch_insert();
      case 8: return op_leaf_update();
      case 9:
      case 10: return op_query();
      case 11: return op_iter_range();
      case 12: return op_compare_order();
      default:
        if (uniform(0, 30) == 0) return op_rebuild();
        return op_stale_remove();
    }
  }

  void op_insert() {
    Block b = random_block();
    std::uint64_t pos = uniform(0, total());
    Cursor c = tree_.template insert<Finder>(pos, b);
    model_insert(pos, b);
    ASSERT_EQ(position_of(c), pos) << "step " << step_;
  }

  void op_push() {
    Block b = random_block();
    std::uint64_t pos = total();
    Cursor c = tree_.push(b);
    model_insert(pos, b);
    ASSERT_EQ(position_of(c), pos) << "step " << step_;
  }

  void op_remove_leaf() {
    if (tree_.is_empty()) return;
    LeafIndex l = random_leaf();
    // Position and element are read first, since the leaf can no longer be looked up once it is
    // removed.
    std::uint64_t pos = position_of(Cursor{l, 0});
    Block expect = *tree_.get_elem(l);
    auto got = tree_.remove_leaf(l);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, expect);
    model_erase(pos, pos + expect.len);
    stale_ = l;
  }

  void op_stale_remove() {
    // An index the tree holds as a live leaf is skipped: removing it would take out an element the
    // model still has.
    if (!stale_ || tree_.leaves().contains(stale_->index)) return;
    ASSERT_FALSE(tree_.remove_leaf(*stale_).has_value());
  }

  void op_drain() {
    if (tree_.is_empty()) return;
    std::uint64_t a = uniform(0, total());
    std::uint64_t b = std::min(total(), a + uniform(0, 3) * uniform(0, 60));
    std::vector<std::uint32_t> drained;
    // One drain in four is dropped after at most three elements; UINT64_MAX stands for reading to
    // the end.
    std::uint64_t abandon_after = uniform(0, 3) == 0 ? uniform(0, 3) : UINT64_MAX;
    {
      // The inner block ends the drain's life before the tree is used again. Even an abandoned
      // drain has to remove all of a to b, which is why the model is erased in full below while
      // the elements are compared only after a complete read.
      auto d = tree_.drain_by_len(a, b);
      std::uint64_t n = 0;
      while (n < abandon_after) {
        auto e = d.next();
        if (!e) break;
        drained.insert(drained.end(), e->len, e->tag);
        ++n;
      }
    }
    if (abandon_after == UINT64_MAX) {
      std::vector<std::uint32_t> expect(model_.begin() + static_cast<std::ptrdiff_t>(a),
                                        model_.begin() + static_cast<std::ptrdiff_t>(b));
      ASSERT_EQ(drained, expect) << "step " << step_;
    }
    model_erase(a, b);
  }

  void op_range_update() {
    if (tree_.is_empty()) return;
    std::uint64_t a = uniform(0, total());
    std::uint64_t b = std::min(total(), a + uniform(0, 80));
    auto tag = static_cast<std::uint32_t>(uniform(0, 7));
    // When set, elements with this tag shrink to nothing and leave the tree. The test for it comes
    // before the one for tag, so it wins when both are equal, and the model loop decides in the
    // same order.
    std::optional<std::uint32_t> zero;
    if (uniform(0, 2) == 0) zero = static_cast<std::uint32_t>(uniform(0, 7));
    tree_.update_range(a, b, [&](Block& e) -> std::optional<BlockDiff> {
      BlockCache before = S::elem_cache(e);
      if (zero && e.tag == *zero) {
        e.len = 0;
      } else if (e.tag == tag) {
        return std::nullopt;
      } else {
        e.tag = tag;
      }
      return S::cache_diff(S::elem_cache(e), before);
    });
    // With model 3, 5, 3, 6, range 1 to 4, zero 5 and tag 2, the first unit is kept, the 5 is
    // dropped and the other two become 2, giving 3, 2, 2.
    std::vector<std::uint32_t> next;
    for (std::uint64_t i = 0; i < total(); ++i) {
      if (i < a || i >= b) {
        next.push_back(model_[i]);
      } else if (!(zero && model_[i] == *zero)) {
        next.push_back(tag);
      }
    }
    model_ = std::move(next);
  }

  void op_batch_insert() {
    std::vector<Block> blocks(uniform(1, 24));
    for (auto& b : blocks) b = random_block();
    std::uint64_t pos = uniform(0, total());
    std::optional<Cursor> c;
    if (!tree_.is_empty()) c = tree_.query_by_len(pos).first->cursor;
    if (!c) pos = 0;
    tree_.insert_many_at_cursor(c, blocks);
    std::vector<std::uint32_t> ins;
    for (const auto& b : blocks) ins.insert(ins.end(), b.len, b.tag);
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(pos), ins.begin(), ins.end());
  }

  void op_leaf_update() {
    if (tree_.is_empty()) return;
    LeafIndex l = random_leaf();
    std::uint64_t pos = position_of(Cursor{l, 0});
    Block old = *tree_.get_elem(l);
    bool change = uniform(0, 4) != 0;
    Block now = change ? Block{static_cast<std::uint32_t>(uniform(0, 7)),
                               static_cast<std::uint32_t>(uniform(0, 3) == 0 ? 0 : uniform(0, 8))}
                       : old;
    std::optional<Block> first, second;
    if (uniform(0, 1)) first = random_block();
    if (uniform(0, 1)) second = random_block();
    tree_.update_leaf(l, [&](Block& e) {
      e = now;
      return LeafUpdate<Block>{change, first, second};
    });
    std::vector<std::uint32_t> repl;
    // An element updated to length zero takes both new elements with it, and a second one without
    // a first is ignored.
    if (now.len > 0) {
      repl.insert(repl.end(), now.len, now.tag);
      if (first) {
        repl.insert(repl.end(), first->len, first->tag);
        if (second) repl.insert(repl.end(), second->len, second->tag);
      }
    }
    model_erase(pos, pos + old.len);
    model_.insert(model_.begin() + static_cast<std::ptrdiff_t>(pos), repl.begin(), repl.end());
  }

  void op_query() {
    std::uint64_t p = uniform(0, total() + 3);
    auto [res, finder] = tree_.query_by_len(p);
    if (tree_.is_empty()) {
      ASSERT_FALSE(res.has_value());
      return;
    }
    ASSERT_TRUE(res.has_value());
    const Block* e = tree_.get_elem(res->cursor.leaf);
    ASSERT_NE(e, nullptr);
    // A position on a border belongs to the element that starts there, hence the offset strictly
    // below the length. From the total onwards the last leaf answers with found unset and an
    // offset that runs past its end: total 10, last length 4 and p 12 give 4 + 2 = 6.
    if (p < total()) {
      ASSERT_TRUE(res->found) << "step " << step_;
      ASSERT_LT(res->cursor.offset, e->len);
      ASSERT_EQ(e->tag, model_[p]) << "step " << step_;
      ASSERT_EQ(position_of(res->cursor), p);
    } else {
      ASSERT_FALSE(res->found);
      ASSERT_EQ(res->cursor.leaf, *tree_.last_leaf());
      ASSERT_EQ(res->cursor.offset, e->len + (p - total()));
    }
  }

  void op_iter_range() {
    if (tree_.is_empty()) return;
    std::uint64_t a = uniform(0, total());
    std::uint64_t b = std::min(total(), a + uniform(0, 100));
    Cursor ca = tree_.query_by_len(a).first->cursor;
    Cursor cb = tree_.query_by_len(b).first->cursor;
    std::vector<std::uint32_t> got;
    auto it = tree_.iter_range(ca, cb);
    while (auto item = it.next()) {
      std::uint64_t from = item->start.value_or(0), to = item->end.value_or(item->elem->len);
      got.insert(got.end(), to - from, item->elem->tag);
    }
    std::vector<std::uint32_t> expect(model_.begin() + static_cast<std::ptrdiff_t>(a),
                                      model_.begin() + static_cast<std::ptrdiff_t>(b));
    ASSERT_EQ(got, expect) << "step " << step_;
  }

  void op_compare_order() {
    auto order = leaves_in_order();
    if (order.size() < 2) return;
    std::size_t i = uniform(0, order.size() - 1), j = uniform(0, order.size() - 1);
    ASSERT_EQ(tree_.compare_leaf_order(order[i], order[j]), i <=> j);
    ASSERT_EQ(tree_.compare_leaf_order(std::nullopt, order[j]), std::strong_ordering::greater);
  }

  void op_rebuild() {
    std::vector<Block> elems;
    for (const Block& b : tree_.iter()) elems.push_back(b);
    if (uniform(0, 1)) {
      tree_ = Tree::from_elems(std::move(elems));
    } else {
      Tree copy = tree_;
      tree_ = std::move(copy);
    }
  }

  void verify() {
    std::string err = check_btree(tree_);
    ASSERT_EQ(err, "") << "step " << step_;
    std::vector<std::uint32_t> flat;
    for (const Block& b : tree_.iter()) flat.insert(flat.end(), b.len, b.tag);
    ASSERT_EQ(flat, model_) << "step " << step_;
    ASSERT_EQ(tree_.root_cache().len, model_.size());
    if (auto l = tree_.first_leaf()) max_depth_ = std::max(max_depth_, tree_.path_of_node(*l).size());
  }

  std::mt19937_64 rng_;
  std::size_t target_;
  Tree tree_;
  std::vector<std::uint32_t> model_;
  std::optional<LeafIndex> stale_;
  int step_ = 0;
  std::size_t max_depth_ = 0;
};

TEST(BTreeModel, RandomOperationsWithDifferences) {
  ModelHarness<BlockSpec> h(1, 2500);
  h.run(100000, 1);
  // A path counts the root and the leaf, so 4 means there were nodes that are neither the root nor
  // at the bottom, and splits and merges could reach them.
  EXPECT_GE(h.max_depth_seen(), 4u);
}

TEST(BTreeModel, RandomOperationsRecomputingCaches) {
  ModelHarness<BlockSpecNoDiff> h(2, 2500);
  h.run(30000, 1);
}

TEST(BTreeModel, LargeTreesCheckedPeriodically) {
  // verify walks the whole tree and model, so with ten times the size it runs every 500 steps; the
  // checks inside the operations still run each time.
  ModelHarness<BlockSpec> h(3, 25000);
  h.run(40000, 500);
  EXPECT_GE(h.max_depth_seen(), 5u);
}

}  // namespace
}  // namespace vorn::test_support
