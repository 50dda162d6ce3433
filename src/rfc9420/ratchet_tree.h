#pragma once

// The ratchet tree (RFC 9420 §4, §7): nodes in array order, blanks,
// unmerged leaves, resolution, filtered direct paths, tree hashes and parent
// hashes, and the structural edits proposals make.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/tree_math.h"
#include "rfc9420/tree_node.h"

namespace rfc9420 {

using tree_math::NodeIndex;

// The largest tree accepted from outside or grown by Adds; bounds what a
// received tree or commit can make a member allocate.
inline constexpr std::uint32_t kMaxTreeLeaves = 1u << 16;

class RatchetTree {
 public:
  RatchetTree() = default;

  // From the ratchet_tree extension's node list: leaves at even, parents at
  // odd positions, padded with blanks to a full tree, last leaf not blank.
  static Result<RatchetTree> from_nodes(const RatchetTreeNodes& nodes);
  // Trailing blank nodes dropped, as the extension carries them.
  RatchetTreeNodes to_nodes() const;
  // encode(to_nodes()), without copying the nodes.
  Bytes encoded_nodes() const;
  // A one-leaf tree holding `leaf`.
  static RatchetTree with_leaf(LeafNode leaf);
  // The tree as a group's state keeps it: every node slot of the full width
  // with its subtree hash, so that reading it back computes no hash and
  // encodes no node again. `from_stored_form` refuses a form whose slots do
  // not make a tree (wrong width, a node of the wrong kind, no leaf).
  Bytes stored_form(const CipherSuite& suite) const;
  static Result<RatchetTree> from_stored_form(ByteView bytes);

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIndex root() const { return tree_math::root(leaf_count()); }

  const std::optional<Node>& node(NodeIndex index) const { return *nodes_.at(index); }
  bool is_blank(NodeIndex index) const { return !nodes_.at(index)->has_value(); }
  // Nothing for blank or out-of-range leaves.
  const LeafNode* leaf(LeafIndex leaf) const;
  const ParentNode* parent(NodeIndex index) const;
  // Leaf indices of all non-blank leaves, ascending.
  std::vector<LeafIndex> member_leaves() const;
  // The leaf whose encryption or signature key is `key`, if any.
  std::optional<LeafIndex> find_leaf_with_signature_key(ByteView key) const;

  // Structural edits. `add_leaf` takes the leftmost blank leaf or doubles the
  // tree, and records the new leaf as unmerged along its direct path.
  LeafIndex add_leaf(LeafNode leaf);
  // Replaces the leaf and blanks its direct path (an Update).
  void update_leaf(LeafIndex leaf, LeafNode node);
  // Blanks the leaf and its direct path, then truncates (a Remove).
  void remove_leaf(LeafIndex leaf);
  void set_node(NodeIndex index, std::optional<Node> node) {
    nodes_.at(index) = share(std::move(node));
    touch(index);
  }
  void set_leaf(LeafIndex leaf, LeafNode node);
  void blank_direct_path(LeafIndex leaf);
  // Drops the right half while it holds no non-blank leaf.
  void truncate();

  std::vector<NodeIndex> resolution(NodeIndex index) const;
  // The direct path without the nodes whose copath child has an empty
  // resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  // For each node of the filtered direct path, its child away from the leaf.
  std::vector<NodeIndex> filtered_copath(LeafIndex leaf) const;

  Bytes tree_hash(const CipherSuite& suite) const { return node_hash(suite, root()); }
  // The tree hash of the subtree under `index`.
  Bytes node_hash(const CipherSuite& suite, NodeIndex index) const;

  // ParentHash(P) for the child of P on `child_side`: over P's key, P's
  // parent hash and the original tree hash of P's other child.
  Bytes parent_hash_of(const CipherSuite& suite, NodeIndex parent, NodeIndex child_side) const;
  // Whether every non-blank parent chains down to a descendant (§7.9.2).
  bool parent_hashes_valid(const CipherSuite& suite) const;

  // Sets the parent hashes along the filtered direct path of `leaf` from the
  // root down, and returns the value the leaf itself must carry.
  Bytes compute_path_parent_hashes(const CipherSuite& suite, LeafIndex leaf);

  // What checking a new leaf against the others compares, per leaf slot:
  // the start and length of both keys, the credential type and the types
  // the leaf lists (a bit for each below 64). Kept together, so that a large
  // tree is checked without visiting every member's leaf; equal keys always
  // have equal summaries. Nothing for a blank slot.
  struct LeafSummary {
    std::array<std::uint8_t, 8> encryption_key{};
    std::array<std::uint8_t, 8> signature_key{};
    std::size_t encryption_key_size = 0;
    std::size_t signature_key_size = 0;
    CredentialType credential_type = 0;
    std::uint64_t listed_credentials = 0;
    bool lists_other_credentials = false;  // a type of 64 or more
  };
  static LeafSummary summary_of(const LeafNode& leaf);
  const LeafSummary* leaf_summary(LeafIndex leaf) const;

  // Equal nodes; the hash cache is not part of the value.
  friend bool operator==(const RatchetTree& a, const RatchetTree& b) {
    return std::equal(a.nodes_.begin(), a.nodes_.end(), b.nodes_.begin(), b.nodes_.end(),
                      [](const SharedNode& x, const SharedNode& y) { return x == y || *x == *y; });
  }

 private:
  using Hash = std::array<std::uint8_t, 32>;
  // The subtree hash of `index`, from the cache when it is still valid.
  const Hash& cached_hash(const CipherSuite& suite, NodeIndex index) const;
  // Marks `index` and its ancestors as changed.
  void touch(NodeIndex index);
  // Keeps the cache as wide as the tree after a resize.
  void fit_cache() const;

  // (parent, copath child) for each node of the filtered direct path.
  std::vector<std::pair<NodeIndex, NodeIndex>> filtered_steps(LeafIndex leaf) const;
  Bytes original_tree_hash(const CipherSuite& suite, NodeIndex index, const std::vector<LeafIndex>& excluded) const;
  // Nodes are immutable and shared between copies of the tree: a group's
  // next epoch starts as a copy of this one and replaces one path, so a copy
  // costs a pointer per node, not the members' leaves. A change replaces the
  // node.
  using SharedNode = std::shared_ptr<const std::optional<Node>>;
  static SharedNode share(std::optional<Node> node);
  static const SharedNode& blank();
  // A private copy of a node, to change and put back with set_node.
  std::optional<Node> copy_of(NodeIndex index) const { return *nodes_.at(index); }

  std::vector<SharedNode> nodes_;
  // Subtree hashes: a commit changes one path, so only that path is hashed
  // again. Not safe for concurrent use, like the rest of a group's state.
  mutable std::vector<Hash> hashes_;
  mutable std::vector<bool> hashed_;
  // Each node's encoding for the ratchet_tree extension, kept with the node
  // it was made from: a Welcome re-sends every member's leaf, and most of
  // them have not changed since the last one.
  struct Encoding {
    SharedNode node;
    Bytes bytes;
  };
  mutable std::vector<std::shared_ptr<const Encoding>> encodings_;
  // Leaf summaries, by leaf index, made when first asked for.
  mutable std::vector<LeafSummary> summaries_;
  mutable std::vector<bool> summarized_;
};

}  // namespace rfc9420
