/*
 * Index arithmetic for a binary tree stored as an array, with leaves at even indices and parents
 * between their subtrees. The number of trailing one bits gives a node's level, and the other
 * functions build on it by flipping bits. Walks climb with parent until they meet root, so both
 * need the same leaf count.
 */
#include "rfc9420/tree_math.h"

#include <bit>

#include "base/panic.h"

namespace rfc9420::tree_math {

std::uint32_t level(NodeIndex x) { return static_cast<std::uint32_t>(std::countr_one(x)); }

std::uint32_t node_width(std::uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

// Four leaves give width 7, whose highest bit is 4, so the root is 3.
NodeIndex root(std::uint32_t n_leaves) {
  const std::uint32_t w = node_width(n_leaves);
  if (w == 0) kestrane::panic("root of an empty tree");
  return (std::uint32_t{1} << (std::bit_width(w) - 1)) - 1;
}

NodeIndex left(NodeIndex x) {
  const std::uint32_t k = level(x);
  if (k == 0) kestrane::panic("leaf node has no children");
  return x ^ (std::uint32_t{1} << (k - 1));
}

NodeIndex right(NodeIndex x) {
  const std::uint32_t k = level(x);
  if (k == 0) kestrane::panic("leaf node has no children");
  return x ^ (std::uint32_t{3} << (k - 1));
}

// For node 5 the level is 1 and b is 1: setting bit 1 gives 7, and clearing bit 2 gives 3.
NodeIndex parent(NodeIndex x, std::uint32_t n_leaves) {
  if (x == root(n_leaves)) kestrane::panic("root node has no parent");
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (std::uint32_t{1} << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x, std::uint32_t n_leaves) {
  const NodeIndex p = parent(x, n_leaves);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  const NodeIndex r = root(n_leaves);
  while (x != r) {
    x = parent(x, n_leaves);
    out.push_back(x);
  }
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  const NodeIndex r = root(n_leaves);
  while (x != r) {
    // The sibling is taken before climbing, as the root has none.
    out.push_back(sibling(x, n_leaves));
    x = parent(x, n_leaves);
  }
  return out;
}

bool in_subtree(NodeIndex x, NodeIndex ancestor) {
  const std::uint32_t k = level(ancestor);
  // The subtree under `ancestor` spans [ancestor - (2^k - 1), ancestor + (2^k - 1)].
  const std::uint32_t span = (std::uint32_t{1} << k) - 1;
  return x >= ancestor - span && x <= ancestor + span;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  std::uint32_t lx = level(x) + 1;
  std::uint32_t ly = level(y) + 1;
  // Covers equal nodes and one node lying above the other, so k below is at least 1.
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  // Shift both to a common prefix, then rebuild the ancestor's index.
  std::uint32_t xn = x;
  std::uint32_t yn = y;
  std::uint32_t k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  // Nodes 4 and 6 meet at 1 after two shifts, giving 4 + 2 - 1 = 5.
  return (xn << k) + (std::uint32_t{1} << (k - 1)) - 1;
}

}  // namespace rfc9420::tree_math
