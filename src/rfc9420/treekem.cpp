/*
 * Makes, applies and opens the update path of a commit. create_update_path rewrites the
 * committer's branch and encrypts a path secret per path node; merge_update_path checks a received
 * path and installs it; decrypt_update_path finds the one ciphertext this member can open and lets
 * derive_path_from rebuild the key pairs above it. Path nodes, copath nodes, keys and secrets are
 * parallel lists, bottom up, so one index names the same step in each. The ciphertexts are bound
 * to the context with the new tree hash, so a receiver merges first and decrypts with the updated
 * context.
 */
#include "rfc9420/treekem.h"

#include <algorithm>

#include "rfc9420/key_package_validation.h"

namespace rfc9420 {
namespace {

namespace tm = tree_math;

// Sender and receiver must pass the same label, or the path secrets do not decrypt.
constexpr std::string_view kUpdatePathLabel = "UpdatePathNode";

// Joiners are left out because the Welcome brings them their path secret. The order of the rest is
// kept, since a ciphertext is matched to its node by position: [1, 4, 8] without leaf 2 (node 4)
// becomes [1, 8], and ciphertext 1 belongs to node 8. Both sides must therefore pass the same
// joiners.
std::vector<NodeIndex> resolution_without(const RatchetTree& tree, NodeIndex node,
                                          const std::vector<LeafIndex>& joiners) {
  auto res = tree.resolution(node);
  std::erase_if(res, [&](NodeIndex n) {
    return tm::is_leaf(n) && std::find(joiners.begin(), joiners.end(), tm::node_to_leaf(n)) != joiners.end();
  });
  return res;
}

// Path nodes from `path`, then parent hashes top-down; returns the hash the
// committer's leaf must carry.
Bytes install_path_nodes(const CipherSuite& suite, RatchetTree& tree, LeafIndex committer,
                         const std::vector<NodeIndex>& path_nodes, const std::vector<Bytes>& keys) {
  // Blanks the whole direct path first, so nodes that the filtered path skips do not keep their
  // old keys. All new keys must be in place before the parent hashes are computed.
  tree.blank_direct_path(committer);
  for (std::size_t i = 0; i < path_nodes.size(); ++i) {
    tree.set_node(path_nodes[i], Node{ParentNode{keys[i], {}, {}}});
  }
  return tree.compute_path_parent_hashes(suite, committer);
}

}  // namespace

void prune_node_keys(NodeKeys& keys, const RatchetTree& tree) {
  std::erase_if(keys, [&](const auto& entry) {
    const auto& [index, key] = entry;
    // The bound is tested first, for an index beyond a tree that has since shrunk; blank nodes
    // must leave here too, before the dereference below.
    if (index >= tree.node_width() || tree.is_blank(index)) return true;
    const Node& node = *tree.node(index);
    const Bytes& pub = node.is_leaf() ? std::get<LeafNode>(node.value).encryption_key
                                      : std::get<ParentNode>(node.value).encryption_key;
    return pub != key.public_key;
  });
}

// The same path secret gives the same pair each time, which lets a receiver check a decrypted
// secret against the public key in the tree.
Result<HpkeKeyPair> node_key_pair(const CipherSuite& suite, ByteView path_secret) {
  const SecretBytes node_secret = suite.derive_secret(path_secret, "node");
  return suite.derive_key_pair(node_secret);
}

// The steps depend on each other: copath keys are read, the path is installed, the leaf is signed
// with the resulting parent hash, and the tree hash enters the context before anything is
// encrypted. An encryption error returns after `tree` and `context` have changed, so callers
// should pass working copies.
Result<CreatedPath> create_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex committer,
                                       const LeafNode& leaf_template, kestrane::crypto::Ed25519Signer& signer,
                                       GroupContext& context, const std::vector<LeafIndex>& joiners,
                                       Random random) {
  CreatedPath out;
  out.path_nodes = tree.filtered_direct_path(committer);
  const auto copath = tree.filtered_copath(committer);
  // The keys each path secret goes to. The copath subtrees lie off the path
  // the commit rewrites, so they can be read now instead of from a copy of
  // the tree as it was.
  std::vector<std::vector<Bytes>> targets(copath.size());
  for (std::size_t i = 0; i < copath.size(); ++i) {
    for (NodeIndex target : resolution_without(tree, copath[i], joiners)) {
      const Node& n = *tree.node(target);
      targets[i].push_back(n.is_leaf() ? std::get<LeafNode>(n.value).encryption_key
                                       : std::get<ParentNode>(n.value).encryption_key);
    }
  }

  auto leaf_keys = suite.generate_hpke_key_pair(random);
  if (!leaf_keys) return std::unexpected(leaf_keys.error());

  // path_secret[0] is fresh; each next one is DeriveSecret(prev, "path").
  SecretBytes secret(suite.hash_size());
  if (auto filled = random.fill(secret.span()); !filled) {
    return fail(ErrorCode::Crypto, "random source failed: " + filled.error().display());
  }
  std::vector<Bytes> public_keys;
  for (std::size_t i = 0; i < out.path_nodes.size(); ++i) {
    if (i > 0) secret = suite.derive_secret(secret, "path");
    auto pair = node_key_pair(suite, secret);
    if (!pair) return std::unexpected(pair.error());
    public_keys.push_back(pair->public_key);
    out.new_keys[out.path_nodes[i]] = NodeKey{pair->public_key, std::move(pair->private_key)};
    out.path_secrets.push_back(secret);
  }
  // One derivation past the top path secret. With three path nodes holding s0, s1 and s2 the
  // commit secret is s3; with no path nodes it is derived directly from the fresh s0.
  out.commit_secret = out.path_nodes.empty() ? suite.derive_secret(secret, "path")
                                             : suite.derive_secret(out.path_secrets.back(), "path");

  LeafNode leaf = leaf_template;
  leaf.encryption_key = leaf_keys->public_key;
  leaf.leaf_node_source = LeafNodeSource::Commit;
  leaf.parent_hash = install_path_nodes(suite, tree, committer, out.path_nodes, public_keys);
  // Signing comes after the parent hash is set, because the signature of a commit leaf covers it.
  sign_leaf_node(suite, leaf, signer, context.group_id, committer);
  tree.set_leaf(committer, leaf);
  out.new_keys[tm::leaf_to_node(committer)] = NodeKey{leaf_keys->public_key, std::move(leaf_keys->private_key)};
  // Needs the signed leaf in place, since the hash covers the whole tree.
  context.tree_hash = tree.tree_hash(suite);

  out.path.leaf_node = std::move(leaf);
  const Bytes context_bytes = encode(context);
  for (std::size_t i = 0; i < out.path_nodes.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = public_keys[i];
    // Every key of targets[i] gets the same secret, in resolution order. The list is empty if the
    // copath subtree resolves to joiners alone.
    for (const Bytes& key : targets[i]) {
      auto ct = suite.encrypt_with_label(key, kUpdatePathLabel, context_bytes, out.path_secrets[i], random);
      if (!ct) return std::unexpected(ct.error());
      node.encrypted_path_secret.push_back(std::move(*ct));
    }
    out.path.nodes.push_back(std::move(node));
  }
  return out;
}

// Changes are made on a copy, so a rejected path leaves both `tree` and `context` as they were.
Result<void> merge_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex committer,
                               const UpdatePath& path, GroupContext& context) {
  auto invalid = [](std::string message) { return fail(ErrorCode::InvalidMessage, std::move(message)); };
  const auto path_nodes = tree.filtered_direct_path(committer);
  // install_path_nodes indexes the keys by path node, so the two counts must agree before it runs.
  if (path.nodes.size() != path_nodes.size()) {
    return invalid("update path has " + std::to_string(path.nodes.size()) + " nodes, the filtered direct path " +
                   std::to_string(path_nodes.size()));
  }
  const LeafNode& leaf = path.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::Commit) return invalid("update path leaf is not of the commit kind");
  auto valid = validate_leaf_node(suite, leaf, context.group_id, committer, std::nullopt);
  if (!valid) return std::unexpected(valid.error());
  auto in_tree = validate_leaf_in_tree(leaf, tree, committer);
  if (!in_tree) return std::unexpected(in_tree.error());
  const LeafNode* old_leaf = tree.leaf(committer);
  if (old_leaf && old_leaf->encryption_key == leaf.encryption_key) {
    return invalid("update path leaf keeps its old encryption key");
  }
  std::vector<Bytes> keys;
  for (const auto& node : path.nodes) keys.push_back(node.encryption_key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // std::count also finds the entry itself, so 1 is the normal result and 2 means a repeat.
    if (keys[i] == leaf.encryption_key || std::count(keys.begin(), keys.end(), keys[i]) > 1) {
      return invalid("update path repeats an encryption key");
    }
  }
  RatchetTree merged = tree;
  const Bytes parent_hash = install_path_nodes(suite, merged, committer, path_nodes, keys);
  // The signed leaf commits to the path through this hash, so path keys swapped for others are
  // rejected here.
  if (parent_hash != leaf.parent_hash) return invalid("update path leaf carries the wrong parent hash");
  merged.set_leaf(committer, leaf);
  tree = std::move(merged);
  context.tree_hash = tree.tree_hash(suite);
  return {};
}

// `tree` must already carry the new public keys. For the path [1, 3, 7] and start 3, this yields
// keys for nodes 3 and 7 and leaves out node 1, whose secret cannot be derived from a higher one.
Result<DecryptedPath> derive_path_from(const CipherSuite& suite, const RatchetTree& tree, LeafIndex committer,
                                       NodeIndex start, ByteView path_secret) {
  const auto path_nodes = tree.filtered_direct_path(committer);
  const auto at = std::find(path_nodes.begin(), path_nodes.end(), start);
  if (at == path_nodes.end()) return fail(ErrorCode::InvalidMessage, "path secret for a node off the path");
  DecryptedPath out;
  out.common_ancestor = start;
  out.path_secret = SecretBytes(path_secret);
  SecretBytes secret(path_secret);
  for (auto it = at; it != path_nodes.end(); ++it) {
    if (it != at) secret = suite.derive_secret(secret, "path");
    auto pair = node_key_pair(suite, secret);
    if (!pair) return std::unexpected(pair.error());
    const ParentNode* node = tree.parent(*it);
    if (!node || node->encryption_key != pair->public_key) {
      return fail(ErrorCode::InvalidMessage, "path secret does not match the public key of node " +
                                                 std::to_string(*it));
    }
    out.new_keys[*it] = NodeKey{pair->public_key, std::move(pair->private_key)};
  }
  // `secret` is now that of the top path node, so one more step gives the committer's commit
  // secret whatever the start was.
  out.commit_secret = suite.derive_secret(secret, "path");
  return out;
}

Result<DecryptedPath> decrypt_update_path(const CipherSuite& suite, const RatchetTree& tree_before,
                                          LeafIndex committer, const UpdatePath& path, LeafIndex own_leaf,
                                          const NodeKeys& own_keys, const GroupContext& context,
                                          const std::vector<LeafIndex>& joiners) {
  const auto path_nodes = tree_before.filtered_direct_path(committer);
  const auto copath = tree_before.filtered_copath(committer);
  const NodeIndex own_node = tm::leaf_to_node(own_leaf);
  // Finds the copath subtree holding the own leaf; path_nodes[i] is then the lowest path node
  // shared with the committer. In a full tree of four leaves with committer leaf 0, the path is
  // [1, 3] and the copath [2, 5]; leaf 3 is node 6, which lies under 5, so i is 1.
  std::size_t i = 0;
  while (i < path_nodes.size() && !tm::in_subtree(own_node, copath[i])) ++i;
  if (i == path_nodes.size() || i >= path.nodes.size()) {
    return fail(ErrorCode::InvalidMessage, "update path holds nothing for this member");
  }
  const auto res = resolution_without(tree_before, copath[i], joiners);
  // The position in the resolution is also the position of the ciphertext. Only the node index is
  // looked up, so stale entries must have been dropped from `own_keys` beforehand, as
  // prune_node_keys does.
  std::size_t j = 0;
  while (j < res.size() && !own_keys.contains(res[j])) ++j;
  if (j == res.size()) return fail(ErrorCode::InvalidMessage, "no private key for any node of the resolution");
  if (j >= path.nodes[i].encrypted_path_secret.size()) {
    return fail(ErrorCode::InvalidMessage, "update path node has too few ciphertexts");
  }
  auto secret = suite.decrypt_with_label(own_keys.at(res[j]).private_key, kUpdatePathLabel, encode(context),
                                         path.nodes[i].encrypted_path_secret[j]);
  if (!secret) return fail(ErrorCode::Crypto, "path secret does not decrypt");
  // Derive against the path's keys: the merged tree holds exactly those.
  RatchetTree merged = tree_before;
  merged.blank_direct_path(committer);
  // Relies on merge_update_path having matched the node counts. Parent hashes can stay empty, as
  // derive_path_from compares only encryption keys.
  for (std::size_t k = 0; k < path_nodes.size(); ++k) {
    merged.set_node(path_nodes[k], Node{ParentNode{path.nodes[k].encryption_key, {}, {}}});
  }
  return derive_path_from(suite, merged, committer, path_nodes[i], *secret);
}

}  // namespace rfc9420
