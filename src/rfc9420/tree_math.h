#pragma once

// Array-based binary tree arithmetic (RFC 9420 Appendix C). Leaves sit at
// even node indices, parents at odd ones; a tree of n leaves (a power of two,
// or 1) has 2n-1 nodes. Functions take node indices unless named *leaf*.

#include <cstdint>
#include <vector>

namespace rfc9420::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

// Number of trailing one bits: 0 for leaves.
std::uint32_t level(NodeIndex x);
// Nodes in a tree of n leaves (0 for n == 0).
std::uint32_t node_width(std::uint32_t n_leaves);
NodeIndex root(std::uint32_t n_leaves);
inline NodeIndex leaf_to_node(LeafIndex leaf) { return 2 * leaf; }
inline LeafIndex node_to_leaf(NodeIndex node) { return node / 2; }
inline bool is_leaf(NodeIndex x) { return (x & 1) == 0; }

// Children of a parent node; a Panic for leaves.
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// The parent and sibling of a non-root node in a tree of n leaves; a Panic
// for the root.
NodeIndex parent(NodeIndex x, std::uint32_t n_leaves);
NodeIndex sibling(NodeIndex x, std::uint32_t n_leaves);

// From x's parent up to the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves);
// The siblings of x and of each node of its direct path below the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves);
// Lowest node whose subtree holds both x and y.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// Whether node x lies in the subtree under node `ancestor` (itself included).
bool in_subtree(NodeIndex x, NodeIndex ancestor);

}  // namespace rfc9420::tree_math
