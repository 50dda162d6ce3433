#pragma once

// TreeKEM (RFC 9420 §7.4–7.6): making an UpdatePath that refreshes the
// committer's direct path, and applying and decrypting a received one.

#include <map>
#include <vector>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/group_context.h"
#include "rfc9420/proposal.h"
#include "rfc9420/ratchet_tree.h"

namespace rfc9420 {

// The private keys a member holds for nodes of the tree, keyed by node
// index, each with the public key it belongs to.
struct NodeKey {
  Bytes public_key;
  SecretBytes private_key;
};
using NodeKeys = std::map<NodeIndex, NodeKey>;

// Drops keys whose node is now blank or carries another public key.
void prune_node_keys(NodeKeys& keys, const RatchetTree& tree);

// node_secret = DeriveSecret(path_secret, "node"), then DeriveKeyPair.
Result<HpkeKeyPair> node_key_pair(const CipherSuite& suite, ByteView path_secret);

// What the committer keeps from a fresh path.
struct CreatedPath {
  UpdatePath path;
  SecretBytes commit_secret;
  // Path secrets for the nodes of the filtered direct path, bottom up; new
  // members get the one of their common ancestor with the committer.
  std::vector<NodeIndex> path_nodes;
  std::vector<SecretBytes> path_secrets;
  NodeKeys new_keys;  // leaf and path nodes
};

// Replaces `committer`'s leaf and direct path in `tree` (which already has
// the commit's proposals applied), signs the new leaf, and encrypts each path
// secret to the copath resolutions minus `joiners`. `context` is the
// provisional GroupContext; its tree hash is set here from the new tree.
// `leaf_template` supplies credential, capabilities and extensions.
Result<CreatedPath> create_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex committer,
                                       const LeafNode& leaf_template, kestrane::crypto::Ed25519Signer& signer,
                                       GroupContext& context, const std::vector<LeafIndex>& joiners,
                                       Random random);

// Checks a received path against `tree` (proposals applied) and merges it:
// node count, leaf source and signature, parent hashes. On success the tree
// holds the new path and `context.tree_hash` is updated.
Result<void> merge_update_path(const CipherSuite& suite, RatchetTree& tree, LeafIndex committer,
                               const UpdatePath& path, GroupContext& context);

struct DecryptedPath {
  SecretBytes commit_secret;
  NodeIndex common_ancestor = 0;
  SecretBytes path_secret;  // at the common ancestor
  NodeKeys new_keys;        // from the common ancestor up
};

// Decrypts the path secret meant for `own_leaf` from a path that
// `merge_update_path` accepted. `tree_before` is the tree with proposals
// applied but before the merge (its resolutions pick the ciphertext); the
// derived public keys must match the path's.
Result<DecryptedPath> decrypt_update_path(const CipherSuite& suite, const RatchetTree& tree_before,
                                          LeafIndex committer, const UpdatePath& path, LeafIndex own_leaf,
                                          const NodeKeys& own_keys, const GroupContext& context,
                                          const std::vector<LeafIndex>& joiners);

// Derives the keys of the path from the path secret at `start` upward (as a
// new member does from the Welcome's path_secret) and checks them against
// the tree; returns them with the commit secret.
Result<DecryptedPath> derive_path_from(const CipherSuite& suite, const RatchetTree& tree, LeafIndex committer,
                                       NodeIndex start, ByteView path_secret);

}  // namespace rfc9420
