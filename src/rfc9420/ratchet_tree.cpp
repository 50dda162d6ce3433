/*
 * Keeps the tree as an array of shared immutable nodes, leaves at even and parents at odd
 * positions, and implements its edits, storage forms and hashes. An edit puts a new node into a
 * slot and then calls touch, which drops the cached hashes from that slot up to the root; later
 * hash requests recompute just what was dropped. Resolution and the filtered paths are derived
 * from the current nodes at each call. Parent hashes build on both, so path nodes must be in place
 * before compute_path_parent_hashes runs. Const methods also fill the mutable caches, so
 * concurrent reads need outside locking.
 */
#include "rfc9420/ratchet_tree.h"

#include <algorithm>
#include <bit>

namespace rfc9420 {
namespace {

namespace tm = tree_math;

bool contains(const std::vector<LeafIndex>& list, LeafIndex leaf) {
  return std::find(list.begin(), list.end(), leaf) != list.end();
}

}  // namespace

// An empty optional maps to the one shared blank, so blank slots cost no allocation and compare
// equal by pointer.
RatchetTree::SharedNode RatchetTree::share(std::optional<Node> node) {
  if (!node) return blank();
  return std::make_shared<const std::optional<Node>>(std::move(node));
}

// Slots hold this pointer rather than null, which is why code here can dereference a slot without
// a null test and look for blankness in the optional inside.
const RatchetTree::SharedNode& RatchetTree::blank() {
  static const SharedNode empty = std::make_shared<const std::optional<Node>>();
  return empty;
}

Result<RatchetTree> RatchetTree::from_nodes(const RatchetTreeNodes& list) {
  const auto& nodes = list.nodes;
  if (nodes.empty()) return fail(ErrorCode::InvalidMessage, "ratchet tree has no nodes");
  // Leaves sit at even positions, so a list that ends with a leaf has an odd length.
  if (nodes.size() % 2 == 0) return fail(ErrorCode::InvalidMessage, "ratchet tree ends with a parent node");
  if (!nodes.back()) return fail(ErrorCode::InvalidMessage, "ratchet tree ends with a blank node");
  if (nodes.size() > 2 * std::size_t{kMaxTreeLeaves} - 1) {
    return fail(ErrorCode::InvalidMessage, "ratchet tree exceeds " + std::to_string(kMaxTreeLeaves) + " leaves");
  }
  // Five nodes, for example, mean 3 leaves, rounded up to 4, which gives 7 slots with the last two
  // left blank. The size limit above has to come first, since it bounds both the cast and the
  // allocation.
  const auto leaves = static_cast<std::uint32_t>((nodes.size() + 1) / 2);
  RatchetTree tree;
  tree.nodes_.resize(tm::node_width(std::bit_ceil(leaves)), blank());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // leaf() and parent() pick the variant alternative from the position alone, so a node of the
    // wrong kind must not get in.
    if (nodes[i] && nodes[i]->is_leaf() != tm::is_leaf(static_cast<NodeIndex>(i))) {
      return fail(ErrorCode::InvalidMessage, "ratchet tree node " + std::to_string(i) + " has the wrong type");
    }
    tree.nodes_[i] = share(nodes[i]);
  }
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  RatchetTreeNodes out;
  std::size_t end = nodes_.size();
  while (end > 0 && !*nodes_[end - 1]) --end;
  out.nodes.reserve(end);
  for (std::size_t i = 0; i < end; ++i) out.nodes.push_back(*nodes_[i]);
  return out;
}

// Works in two passes: the first refreshes stale encodings and adds up the size, the second writes
// from the cache. Each slot costs one presence byte, plus the node's bytes if it is not blank.
Bytes RatchetTree::encoded_nodes() const {
  std::size_t end = nodes_.size();
  while (end > 0 && !*nodes_[end - 1]) --end;
  if (encodings_.size() < end) encodings_.resize(end);
  std::size_t total = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const SharedNode& node = nodes_[i];
    ++total;
    if (!*node) continue;
    auto& cached = encodings_[i];
    // A node is never changed in place, only replaced, so the same node
    // pointer means the same bytes.
    if (!cached || cached->node != node) {
      TlsWriter one;
      (*node)->encode(one);
      // The entry holds the node itself, not just its address. This keeps the node alive, so a new
      // node cannot reuse the address and pass for the cached one.
      cached = std::make_shared<const Encoding>(Encoding{node, one.take()});
    }
    total += cached->bytes.size();
  }
  TlsWriter w;
  // The extra 4 bytes leave room for the length prefix of the vector.
  w.reserve(total + 4);
  w.vector([&] {
    for (std::size_t i = 0; i < end; ++i) {
      if (!*nodes_[i]) {
        w.u8(0);
        continue;
      }
      w.u8(1);
      w.raw(encodings_[i]->bytes);
    }
  });
  return w.take();
}

namespace {

constexpr std::uint8_t kStoredTreeVersion = 1;
// The two flags are bits of one byte: a slot with both a node and a hash is marked 3.
constexpr std::uint8_t kStoredNodePresent = 1;
constexpr std::uint8_t kStoredHashPresent = 2;

}  // namespace

Bytes RatchetTree::stored_form(const CipherSuite& suite) const {
  // Every subtree hash is filled in: a group's tree hash is asked for at
  // every epoch, so this costs nothing after the first time.
  if (!nodes_.empty()) (void)cached_hash(suite, root());
  TlsWriter w;
  w.u8(kStoredTreeVersion);
  // The full width is written, trailing blanks included, because blank slots have subtree hashes
  // as well. Hashes go out raw, without a length, as their size is fixed.
  w.u32(static_cast<std::uint32_t>(nodes_.size()));
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const bool present = nodes_[i]->has_value();
    const bool hashed = i < hashed_.size() && hashed_[i];
    w.u8(static_cast<std::uint8_t>((present ? kStoredNodePresent : 0) | (hashed ? kStoredHashPresent : 0)));
    if (present) (*nodes_[i])->encode(w);
    if (hashed) w.raw(hashes_[i]);
  }
  return w.take();
}

// Stored hashes go into the cache without being recomputed, so the bytes must come from
// stored_form with the same suite the tree will be used with.
Result<RatchetTree> RatchetTree::from_stored_form(ByteView bytes) {
  TlsReader r(bytes);
  if (r.u8() != kStoredTreeVersion && r.ok()) r.fail("unknown stored tree version");
  // The test below works in 64 bits so that adding 1 cannot wrap. Width 7 passes, as 8 has a
  // single bit, while 6 is refused. Each slot needs at least its flag byte, so a width beyond the
  // remaining bytes is refused before anything is allocated for it.
  const std::uint32_t width = r.u32();
  if (!r.ok()) return std::unexpected(*r.error());
  // A full tree: 2^k leaves, 2^(k+1) - 1 slots.
  if (width == 0 || !std::has_single_bit(width + std::uint64_t{1}) || width > 2 * std::size_t{kMaxTreeLeaves} - 1 ||
      width > r.remaining()) {
    return fail(ErrorCode::Decode, "stored tree has an impossible width");
  }
  RatchetTree tree;
  tree.nodes_.reserve(width);
  tree.hashes_.resize(width);
  tree.hashed_.resize(width, false);
  bool any_leaf = false;
  for (std::uint32_t i = 0; i < width && r.ok(); ++i) {
    const std::uint8_t flags = r.u8();
    if (r.ok() && (flags & ~(kStoredNodePresent | kStoredHashPresent)) != 0) r.fail("unknown stored node flags");
    if (flags & kStoredNodePresent) {
      Node node = Node::decode(r);
      if (r.ok() && node.is_leaf() != tm::is_leaf(i)) r.fail("stored tree node " + std::to_string(i) + " has the wrong type");
      any_leaf = any_leaf || node.is_leaf();
      tree.nodes_.push_back(share(std::move(node)));
    } else {
      tree.nodes_.push_back(blank());
    }
    if (flags & kStoredHashPresent) {
      const ByteView hash = r.raw_view(tree.hashes_[i].size());
      if (r.ok()) std::copy(hash.begin(), hash.end(), tree.hashes_[i].begin());
      // A hash cut short by the end of the input must not be marked valid.
      tree.hashed_[i] = r.ok();
    }
  }
  if (r.ok() && !r.empty()) r.fail("trailing bytes after the stored tree");
  // The loop stops at the first error with fewer nodes than width, so this return must come before
  // the tree is used.
  if (!r.ok()) return std::unexpected(*r.error());
  if (!any_leaf) return fail(ErrorCode::Decode, "stored tree has no leaf");
  return tree;
}

RatchetTree RatchetTree::with_leaf(LeafNode leaf) {
  RatchetTree tree;
  tree.nodes_.push_back(share(Node{std::move(leaf)}));
  return tree;
}

// The pointer reaches into the shared node. Once the slot is replaced it stays good only while
// another tree copy still holds that node.
const LeafNode* RatchetTree::leaf(LeafIndex leaf) const {
  const NodeIndex index = tm::leaf_to_node(leaf);
  if (index >= nodes_.size() || !*nodes_[index]) return nullptr;
  return &std::get<LeafNode>((*nodes_[index])->value);
}

const ParentNode* RatchetTree::parent(NodeIndex index) const {
  if (index >= nodes_.size() || !*nodes_[index] || tm::is_leaf(index)) return nullptr;
  return &std::get<ParentNode>((*nodes_[index])->value);
}

std::vector<LeafIndex> RatchetTree::member_leaves() const {
  std::vector<LeafIndex> out;
  for (LeafIndex i = 0; i < leaf_count(); ++i) {
    if (leaf(i)) out.push_back(i);
  }
  return out;
}

// Compares signature_key alone, skips blank leaves and returns the lowest matching index.
std::optional<LeafIndex> RatchetTree::find_leaf_with_signature_key(ByteView key) const {
  for (LeafIndex i = 0; i < leaf_count(); ++i) {
    const LeafNode* node = leaf(i);
    if (node && std::ranges::equal(node->signature_key, key)) return i;
  }
  return std::nullopt;
}

// Leaves the parents above as they are; update_leaf is the edit that also blanks them. A leaf
// outside the tree makes at() throw before anything changes.
void RatchetTree::set_leaf(LeafIndex leaf, LeafNode node) {
  nodes_.at(tm::leaf_to_node(leaf)) = share(Node{std::move(node)});
  touch(tm::leaf_to_node(leaf));
}

void RatchetTree::fit_cache() const {
  // A node's subtree keeps its index when the tree grows or shrinks, so
  // the hashes of the nodes that remain stay valid.
  hashes_.resize(nodes_.size());
  hashed_.resize(nodes_.size(), false);
  summaries_.resize(leaf_count());
  summarized_.resize(leaf_count(), false);
}

RatchetTree::LeafSummary RatchetTree::summary_of(const LeafNode& leaf) {
  LeafSummary s;
  // Copies at most 8 bytes and leaves the rest zero. The full length is returned beside them, so a
  // 3-byte key differs from the same key padded with zeros. Equal summaries still do not prove
  // equal keys.
  auto head = [](const Bytes& key, std::array<std::uint8_t, 8>& out) {
    std::copy_n(key.begin(), std::min(key.size(), out.size()), out.begin());
    return key.size();
  };
  s.encryption_key_size = head(leaf.encryption_key, s.encryption_key);
  s.signature_key_size = head(leaf.signature_key, s.signature_key);
  s.credential_type = leaf.credential.credential_type;
  for (CredentialType type : leaf.capabilities.credentials) {
    // Type 2 sets the bit with value 4. Shifting a 64-bit value by 64 or more is undefined, hence
    // the separate flag for larger types.
    if (type < 64) {
      s.listed_credentials |= std::uint64_t{1} << type;
    } else {
      s.lists_other_credentials = true;
    }
  }
  return s;
}

// The result points into summaries_, so an edit that resizes the tree can invalidate it.
const RatchetTree::LeafSummary* RatchetTree::leaf_summary(LeafIndex index) const {
  const LeafNode* node = leaf(index);
  if (!node) return nullptr;
  if (summarized_.size() != leaf_count()) fit_cache();
  if (!summarized_[index]) {
    summaries_[index] = summary_of(*node);
    summarized_[index] = true;
  }
  return &summaries_[index];
}

void RatchetTree::touch(NodeIndex index) {
  // The tree may just have grown, so the flags need their slots before they are cleared.
  fit_cache();
  if (tm::is_leaf(index)) summarized_[tm::node_to_leaf(index)] = false;
  const std::uint32_t n = leaf_count();
  const NodeIndex top = root();
  // A hash covers only its own subtree, so a change reaches just the ancestors. In a 7-node tree,
  // touching node 2 clears 2, 1 and 3. The break comes before the step so that the root is never
  // asked for a parent.
  for (NodeIndex x = index;; x = tm::parent(x, n)) {
    hashed_[x] = false;
    if (x == top) break;
  }
}

LeafIndex RatchetTree::add_leaf(LeafNode node) {
  LeafIndex index = 0;
  while (index < leaf_count() && leaf(index)) ++index;
  if (index == leaf_count()) {
    if (nodes_.empty()) {
      nodes_.resize(1, blank());
    } else {
      // Three slots become 7: the old root, node 1, turns into the left child of the new root,
      // node 3, and existing nodes keep their indices.
      nodes_.resize(2 * nodes_.size() + 1, blank());
    }
  }
  // This already clears the hashes up to the root, and none is computed before the loop ends, so
  // the loop can replace parents without calling touch.
  set_leaf(index, std::move(node));
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(index), leaf_count())) {
    if (!*nodes_[p]) continue;
    std::optional<Node> changed = copy_of(p);
    std::get<ParentNode>(changed->value).unmerged_leaves.push_back(index);
    nodes_[p] = share(std::move(changed));
  }
  return index;
}

void RatchetTree::blank_direct_path(LeafIndex leaf) {
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(leaf), leaf_count())) nodes_[p] = blank();
  // One call is enough, since the leaf's ancestors are exactly the nodes just blanked.
  touch(tm::leaf_to_node(leaf));
}

void RatchetTree::update_leaf(LeafIndex leaf, LeafNode node) {
  set_leaf(leaf, std::move(node));
  blank_direct_path(leaf);
}

void RatchetTree::remove_leaf(LeafIndex leaf) {
  nodes_.at(tm::leaf_to_node(leaf)) = blank();
  touch(tm::leaf_to_node(leaf));
  blank_direct_path(leaf);
  // Must come last: the direct path has to be blanked at the old width, before truncation can
  // change the root.
  truncate();
}

void RatchetTree::truncate() {
  // With 4 leaves and leaves 2 and 3 blank, half is 2 and the width drops from 7 to 3. A single
  // leaf is kept even if it is blank.
  while (leaf_count() > 1) {
    const std::uint32_t half = leaf_count() / 2;
    bool right_empty = true;
    for (LeafIndex i = half; i < leaf_count() && right_empty; ++i) right_empty = leaf(i) == nullptr;
    if (!right_empty) break;
    nodes_.resize(tm::node_width(half), blank());
  }
  fit_cache();
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex index) const {
  std::vector<NodeIndex> out;
  // A non-blank node stands for its whole subtree except its unmerged leaves, which are listed
  // after it. A blank parent gives its children's resolutions, left before right, and a blank leaf
  // gives nothing.
  if (*nodes_[index]) {
    out.push_back(index);
    if (const ParentNode* p = parent(index)) {
      for (LeafIndex leaf : p->unmerged_leaves) out.push_back(tm::leaf_to_node(leaf));
    }
    return out;
  }
  if (tm::is_leaf(index)) return out;
  out = resolution(tm::left(index));
  const auto right = resolution(tm::right(index));
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

std::vector<std::pair<NodeIndex, NodeIndex>> RatchetTree::filtered_steps(LeafIndex leaf) const {
  std::vector<std::pair<NodeIndex, NodeIndex>> out;
  NodeIndex x = tm::leaf_to_node(leaf);
  const std::uint32_t n = leaf_count();
  while (x != root()) {
    // The sibling is taken before x moves up. For leaf 0 of 4 with leaf 1 blank and leaf 2
    // present, parent 1 is skipped because sibling 2 resolves to nothing, and the pair (3, 5) is
    // kept.
    const NodeIndex sibling = tm::sibling(x, n);
    x = tm::parent(x, n);
    if (!resolution(sibling).empty()) out.emplace_back(x, sibling);
  }
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<NodeIndex> out;
  for (const auto& [parent, sibling] : filtered_steps(leaf)) out.push_back(parent);
  return out;
}

// Has the same length and order as filtered_direct_path, so entry i of one belongs to entry i of
// the other.
std::vector<NodeIndex> RatchetTree::filtered_copath(LeafIndex leaf) const {
  std::vector<NodeIndex> out;
  for (const auto& [parent, sibling] : filtered_steps(leaf)) out.push_back(sibling);
  return out;
}

namespace {

// TreeHashInput of a leaf: { leaf; LeafNodeHashInput { uint32 leaf_index; optional<LeafNode>; } }
void leaf_hash_input(TlsWriter& w, LeafIndex leaf_index, const LeafNode* node) {
  w.u8(1);
  // The index is hashed even for a blank leaf, so blanks at different positions hash differently.
  w.u32(leaf_index);
  if (node) {
    w.u8(1);
    node->encode(w);
  } else {
    w.u8(0);
  }
}

}  // namespace

// A cache hit ignores the suite, so a tree must stay with one suite. The returned reference points
// into hashes_ and does not survive a resize.
const RatchetTree::Hash& RatchetTree::cached_hash(const CipherSuite& suite, NodeIndex index) const {
  if (hashed_.size() != nodes_.size()) fit_cache();
  if (hashed_[index]) return hashes_[index];
  TlsWriter w;
  if (tm::is_leaf(index)) {
    const LeafIndex leaf_index = tm::node_to_leaf(index);
    leaf_hash_input(w, leaf_index, leaf(leaf_index));
  } else {
    // TreeHashInput { parent; ParentNodeHashInput { optional<ParentNode>; left_hash; right_hash; } }
    w.u8(2);
    if (const ParentNode* p = parent(index)) {
      w.u8(1);
      p->encode(w);
    } else {
      w.u8(0);
    }
    w.opaque(cached_hash(suite, tm::left(index)));
    w.opaque(cached_hash(suite, tm::right(index)));
  }
  const Bytes digest = suite.hash(w.bytes());
  // Hash has a fixed size of 32 bytes, and the suite's digest must have that length.
  std::copy_n(digest.begin(), hashes_[index].size(), hashes_[index].begin());
  hashed_[index] = true;
  return hashes_[index];
}

// Hashes the subtree as if the excluded leaves were blank and missing from the unmerged lists.
// With leaf 3 of 4 excluded, nodes 3, 5 and 6 are hashed afresh, while 1 and 4 come from the
// cache. Fresh results are not cached, because they depend on the excluded list.
Bytes RatchetTree::original_tree_hash(const CipherSuite& suite, NodeIndex index,
                                      const std::vector<LeafIndex>& excluded) const {
  // Without an excluded leaf below it, a subtree hashes as it stands.
  const bool affected = std::any_of(excluded.begin(), excluded.end(),
                                    [&](LeafIndex l) { return tm::in_subtree(tm::leaf_to_node(l), index); });
  if (!affected) {
    const Hash& h = cached_hash(suite, index);
    return Bytes(h.begin(), h.end());
  }
  TlsWriter w;
  if (tm::is_leaf(index)) {
    const LeafIndex leaf_index = tm::node_to_leaf(index);
    leaf_hash_input(w, leaf_index, contains(excluded, leaf_index) ? nullptr : leaf(leaf_index));
  } else {
    w.u8(2);
    if (const ParentNode* p = parent(index)) {
      w.u8(1);
      ParentNode filtered = *p;
      std::erase_if(filtered.unmerged_leaves, [&](LeafIndex l) { return contains(excluded, l); });
      filtered.encode(w);
    } else {
      w.u8(0);
    }
    w.opaque(original_tree_hash(suite, tm::left(index), excluded));
    w.opaque(original_tree_hash(suite, tm::right(index), excluded));
  }
  return suite.hash(w.bytes());
}

Bytes RatchetTree::node_hash(const CipherSuite& suite, NodeIndex index) const {
  const Hash& h = cached_hash(suite, index);
  return Bytes(h.begin(), h.end());
}

// Gives empty bytes for a blank parent. Leaving out P's unmerged leaves keeps the value stable
// when leaves are added below P later. Any child_side other than the left child is taken as the
// right one.
Bytes RatchetTree::parent_hash_of(const CipherSuite& suite, NodeIndex parent_index, NodeIndex child_side) const {
  const ParentNode* p = parent(parent_index);
  if (!p) return {};
  const NodeIndex sibling = child_side == tm::left(parent_index) ? tm::right(parent_index) : tm::left(parent_index);
  // ParentHashInput { encryption_key; parent_hash; original_sibling_tree_hash; }
  TlsWriter w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(original_tree_hash(suite, sibling, p->unmerged_leaves));
  return suite.hash(w.bytes());
}

bool RatchetTree::parent_hashes_valid(const CipherSuite& suite) const {
  for (NodeIndex index = 1; index < nodes_.size(); index += 2) {
    const ParentNode* p = parent(index);
    if (!p) continue;
    bool valid = false;
    // P is valid if, below one child, some node of the resolution carries the expected hash and
    // the other entries are exactly P's unmerged leaves there. Say P is node 3 with unmerged leaf
    // 1, and child 1 resolves to nodes 1 and 2: if node 1 carries the hash, the rest is node 2,
    // which matches.
    for (const NodeIndex child : {tm::left(index), tm::right(index)}) {
      const Bytes expected = parent_hash_of(suite, index, child);
      // P's unmerged leaves below this child, as nodes.
      std::vector<NodeIndex> unmerged_below;
      for (LeafIndex leaf : p->unmerged_leaves) {
        const NodeIndex node = tm::leaf_to_node(leaf);
        if (tm::in_subtree(node, child)) unmerged_below.push_back(node);
      }
      std::sort(unmerged_below.begin(), unmerged_below.end());
      const auto res = resolution(child);
      for (const NodeIndex d : res) {
        const Bytes* carried = nullptr;
        if (tm::is_leaf(d)) {
          const LeafNode* l = leaf(tm::node_to_leaf(d));
          // Leaves from other sources have no parent hash to offer, so they cannot link to P.
          if (l->leaf_node_source == LeafNodeSource::Commit) carried = &l->parent_hash;
        } else {
          carried = &parent(d)->parent_hash;
        }
        if (!carried || *carried != expected) continue;
        std::vector<NodeIndex> rest;
        for (const NodeIndex r : res) {
          if (r != d) rest.push_back(r);
        }
        // Both lists are sorted because resolution order need not be index order.
        std::sort(rest.begin(), rest.end());
        if (rest == unmerged_below) {
          valid = true;
          break;
        }
      }
      if (valid) break;
    }
    if (!valid) return false;
  }
  return true;
}

// Each node on the filtered path must already be non-blank and hold its new key. The leaf is not
// written here; the caller has to store the returned value in it.
Bytes RatchetTree::compute_path_parent_hashes(const CipherSuite& suite, LeafIndex leaf) {
  const auto path = filtered_direct_path(leaf);
  const auto copath = filtered_copath(leaf);
  Bytes above;
  // Runs from the top down because a node's own parent_hash goes into the hash handed to the node
  // below. For path 1, 3, node 3 gets the empty value, node 1 gets the hash of 3, and the hash of
  // 1 is returned. An empty path returns empty bytes.
  for (std::size_t i = path.size(); i-- > 0;) {
    std::optional<Node> changed = copy_of(path[i]);
    auto& p = std::get<ParentNode>(changed->value);
    p.parent_hash = above;
    nodes_[path[i]] = share(std::move(changed));
    touch(path[i]);
    // The child toward the leaf is the one that is not on the copath.
    const NodeIndex toward = copath[i] == tm::left(path[i]) ? tm::right(path[i]) : tm::left(path[i]);
    above = parent_hash_of(suite, path[i], toward);
  }
  return above;
}

}  // namespace rfc9420
