/*
 * Verifies a tree by descending depth-first from the root and comparing what each entry records
 * with what its position and contents really give. Recomputed aggregates travel up as return
 * values, while the counts, the leaf depth and the error text are shared by the whole recursion.
 * The tree-wide comparisons with the arenas come last, once the walk has found nothing wrong. Run
 * it between operations: an element changed through get_elem_mut leaves stale caches until they
 * are refreshed.
 */
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "engine/btree/btree.h"

namespace vorn {

// Walks the whole tree and reports the first broken invariant, or an empty
// text: cached aggregates, parent links and slots, fill limits, equal leaf
// depth, and that the arenas hold exactly the reachable nodes and leaves with
// consistent free lists. For tests and diagnostics; linear in the tree.
template <BTreeSpec S>
  requires std::equality_comparable<typename S::Cache>
std::string check_btree(const BTree<S>& tree) {
  using Tree = BTree<S>;
  using Cache = typename Tree::Cache;
  std::string err;
  std::size_t nodes_seen = 0, leaves_seen = 0;
  std::optional<std::size_t> leaf_depth;

  auto fail = [&](std::string what) {
    // Keeps the first message only; a non-empty text also ends the child loops at every level, so
    // later failures cannot replace the cause.
    if (err.empty()) err = std::move(what);
  };

  // Returns the node's cache computed from below.
  auto walk = [&](auto& self, Index n, std::size_t depth) -> Cache {
    const auto* node = tree.nodes().get(n);
    if (!node) {
      fail(fmt::format("node {} does not resolve", debug_string(n)));
      return Cache{};
    }
    ++nodes_seen;
    bool is_root = n == tree.root();
    // A full node is legal only inside an operation: insertion splits a node as soon as it fills.
    if (node->children.size() >= kMaxChildren) fail(fmt::format("node {} holds {} children", debug_string(n), node->children.size()));
    // Only the root may have no children, which is how an empty tree looks.
    if (!is_root && node->children.empty()) fail(fmt::format("non-root node {} is empty", debug_string(n)));
    // Failing here skips the loop below, so the recursion ends even if child links form a cycle.
    if (depth + 1 > kMaxPathSteps) fail("tree deeper than a path can hold");
    for (std::size_t i = 0; i < node->children.size() && err.empty(); ++i) {
      const auto& c = node->children[i];
      if (c.index.is_leaf() != node->children[0].index.is_leaf()) fail("mixed child kinds");
      if (c.index.is_leaf()) {
        const auto* l = tree.leaves().get(c.index.index);
        if (!l) {
          fail(fmt::format("leaf {} does not resolve", debug_string(c.index.index)));
          continue;
        }
        ++leaves_seen;
        if (!(l->parent == n)) fail("leaf parent link is wrong");
        if (!(c.cache == S::elem_cache(l->elem))) fail(fmt::format("stale leaf cache at slot {}", i));
        // The first leaf reached sets the depth for the rest: directly under the root it is 0 + 1
        // = 1.
        if (!leaf_depth) leaf_depth = depth + 1;
        if (*leaf_depth != depth + 1) fail("leaves at different depths");
      } else {
        const auto* child = tree.nodes().get(c.index.index);
        if (!child) {
          fail(fmt::format("node {} does not resolve", debug_string(c.index.index)));
          continue;
        }
        if (!(child->parent == std::optional<Index>(n))) fail("node parent link is wrong");
        if (child->parent_slot != i) fail(fmt::format("parent_slot {} at position {}", child->parent_slot, i));
        Cache below = self(self, c.index.index, depth + 1);
        if (!(c.cache == below))
          fail(fmt::format("stale node cache at slot {}: {} cached, {} below", i, debug_string(c.cache), debug_string(below)));
      }
    }
    // Each entry was compared with its subtree above, so aggregating the entries equals
    // aggregating from the leaves.
    return S::children_cache(node->children.span());
  };

  const auto* root = tree.nodes().get(tree.root());
  if (!root) return "root does not resolve";
  if (root->parent) return "root has a parent";
  Cache total = walk(walk, tree.root(), 0);
  if (!err.empty()) return err;
  if (!(total == tree.root_cache())) return "stale tree cache";
  // Fewer reachable than live means an operation unlinked a node without releasing it.
  if (nodes_seen != tree.nodes().len()) return fmt::format("{} nodes reachable, {} live", nodes_seen, tree.nodes().len());
  if (leaves_seen != tree.leaves().len())
    return fmt::format("{} leaves reachable, {} live", leaves_seen, tree.leaves().len());
  if (!tree.nodes().check_free_list()) return "node arena free list is broken";
  if (!tree.leaves().check_free_list()) return "leaf arena free list is broken";
  return {};
}

}  // namespace vorn
