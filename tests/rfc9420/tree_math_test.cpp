/*
 * Checks the index arithmetic of the array-stored ratchet tree, where leaves have even indices and
 * parents odd ones, against test vectors for every node and then with hand-worked paths in an
 * eight-leaf tree.
 */
#include "rfc9420/tree_math.h"

#include <gtest/gtest.h>

#include "base/panic.h"
#include "mls_vectors.h"

namespace rfc9420 {
namespace {

namespace tm = tree_math;

TEST(TreeMath, Vectors) {
  testing::CaseTally tally{"tree-math"};
  for (const auto& c : testing::load_mls_vectors("tree-math.json")) {
    const auto n = c["n_leaves"].get<std::uint32_t>();
    EXPECT_EQ(tm::node_width(n), c["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(tm::root(n), c["root"].get<std::uint32_t>());
    const std::uint32_t root = tm::root(n);
    for (std::uint32_t x = 0; x < tm::node_width(n); ++x) {
      const auto& left = c["left"][x];
      const auto& right = c["right"][x];
      // A null child in the vectors marks a leaf; left and right are not called there because they
      // panic on one.
      if (left.is_null()) {
        EXPECT_TRUE(tm::is_leaf(x));
      } else {
        EXPECT_EQ(tm::left(x), left.get<std::uint32_t>()) << x;
        EXPECT_EQ(tm::right(x), right.get<std::uint32_t>()) << x;
      }
      if (c["parent"][x].is_null()) {
        // Only the root may lack a parent, and it has no sibling either.
        EXPECT_EQ(x, root);
      } else {
        EXPECT_EQ(tm::parent(x, n), c["parent"][x].get<std::uint32_t>()) << x;
        EXPECT_EQ(tm::sibling(x, n), c["sibling"][x].get<std::uint32_t>()) << x;
      }
    }
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 10);
}

TEST(TreeMath, PathsAndAncestors) {
  // 8 leaves: root 7.
  EXPECT_EQ(tm::direct_path(0, 8), (std::vector<std::uint32_t>{1, 3, 7}));
  // These are the siblings of 0, 1 and 3, the nodes on the way up below the root.
  EXPECT_EQ(tm::copath(0, 8), (std::vector<std::uint32_t>{2, 5, 11}));
  EXPECT_TRUE(tm::direct_path(7, 8).empty());
  EXPECT_EQ(tm::common_ancestor(0, 2), 1u);
  EXPECT_EQ(tm::common_ancestor(0, 14), 7u);
  EXPECT_EQ(tm::common_ancestor(8, 10), 9u);
  // Node 3 spans 0 to 6, so it is itself the common ancestor of 3 and 4.
  EXPECT_EQ(tm::common_ancestor(3, 4), 3u);
  EXPECT_EQ(tm::common_ancestor(5, 5), 5u);
  EXPECT_TRUE(tm::in_subtree(4, 3));
  EXPECT_FALSE(tm::in_subtree(8, 3));
  EXPECT_THROW(tm::parent(7, 8), kestrane::Panic);
  EXPECT_THROW(tm::left(4), kestrane::Panic);
}

}  // namespace
}  // namespace rfc9420
