/*
 * Checks how a commit's update path is made, merged into the public tree and decrypted by the
 * other members. For each vector case, the given paths are first merged and decrypted with results
 * compared to the recorded ones. Then each member with private keys creates a fresh path, and the
 * others must arrive at the same tree and commit secret. Every round works on copies of the
 * starting tree and context, because creating and merging change both in place.
 */
#include "rfc9420/treekem.h"

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "mls_vectors.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::bytes;
using testing::hex;

RatchetTree vector_tree(const nlohmann::json& value) {
  return RatchetTree::from_nodes(decode<RatchetTreeNodes>(hex(value)).value()).value();
}

// A member's keys before the path arrives: its leaf key and the keys of the
// path secrets it holds.
NodeKeys keys_of(const CipherSuite& suite, const RatchetTree& tree, const nlohmann::json& member) {
  NodeKeys keys;
  const auto leaf = member["index"].get<LeafIndex>();
  // The public half comes from the tree and the private half from the vector, so the tree passed
  // in must be the one from before the path is merged.
  keys[tree_math::leaf_to_node(leaf)] = {tree.leaf(leaf)->encryption_key, SecretBytes(hex(member["encryption_priv"]))};
  for (const auto& ps : member["path_secrets"]) {
    auto pair = node_key_pair(suite, hex(ps["path_secret"])).value();
    keys[ps["node"].get<NodeIndex>()] = {pair.public_key, std::move(pair.private_key)};
  }
  return keys;
}

TEST(TreeKem, Vectors) {
  testing::CaseTally tally{"treekem"};
  for (const auto& c : testing::load_mls_vectors("treekem.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    const RatchetTree tree = vector_tree(c["ratchet_tree"]);
    GroupContext base;
    base.group_id = hex(c["group_id"]);
    base.epoch = c["epoch"].get<std::uint64_t>();
    base.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);

    for (const auto& up : c["update_paths"]) {
      const auto sender = up["sender"].get<LeafIndex>();
      auto path = decode<UpdatePath>(hex(up["update_path"]));
      ASSERT_TRUE(path.has_value());
      RatchetTree merged = tree;
      GroupContext context = base;
      // Merging must come before decryption: it sets the context's tree hash to that of the new
      // tree, and the path secrets are encrypted under that context.
      auto ok = merge_update_path(suite, merged, sender, *path, context);
      ASSERT_TRUE(ok.has_value()) << ok.error().display();
      EXPECT_EQ(context.tree_hash, hex(up["tree_hash_after"]));
      EXPECT_TRUE(merged.parent_hashes_valid(suite));

      for (const auto& member : c["leaves_private"]) {
        const auto leaf = member["index"].get<LeafIndex>();
        if (leaf == sender) continue;
        const NodeKeys keys = keys_of(suite, tree, member);
        // Takes the tree from before the merge, matching the keys the member holds, together with
        // the context from after it.
        auto decrypted = decrypt_update_path(suite, tree, sender, *path, leaf, keys, context, {});
        ASSERT_TRUE(decrypted.has_value()) << decrypted.error().display();
        // The path secret depends on where the receiver's branch meets the sender's path, so it is
        // looked up by leaf; the commit secret is the same for all receivers.
        EXPECT_EQ(bytes(decrypted->path_secret), hex(up["path_secrets"][leaf])) << "leaf " << leaf;
        EXPECT_EQ(bytes(decrypted->commit_secret), hex(up["commit_secret"]));
      }
    }

    // Our own path from every member reaches every other member.
    for (const auto& committer : c["leaves_private"]) {
      const auto sender = committer["index"].get<LeafIndex>();
      RatchetTree ours = tree;
      GroupContext context = base;
      kestrane::crypto::Ed25519Signer signer(
          kestrane::crypto::Ed25519PrivateKey::from_seed(hex(committer["signature_priv"])).value());
      auto created = create_update_path(suite, ours, sender, *tree.leaf(sender), signer, context, {},
                                        kestrane::testing::system_random());
      ASSERT_TRUE(created.has_value()) << created.error().display();
      EXPECT_TRUE(ours.parent_hashes_valid(suite));
      RatchetTree received = tree;
      GroupContext their_context = base;
      ASSERT_TRUE(merge_update_path(suite, received, sender, created->path, their_context).has_value());
      // A receiver that sees only the public path must rebuild exactly the tree the committer
      // holds, or their tree hashes would part.
      EXPECT_EQ(received, ours);
      for (const auto& member : c["leaves_private"]) {
        const auto leaf = member["index"].get<LeafIndex>();
        if (leaf == sender) continue;
        auto decrypted =
            decrypt_update_path(suite, tree, sender, created->path, leaf, keys_of(suite, tree, member), context, {});
        ASSERT_TRUE(decrypted.has_value()) << decrypted.error().display();
        // The path is made from fresh randomness, so no recorded value exists and the committer's
        // own secret is the reference.
        EXPECT_EQ(bytes(decrypted->commit_secret), bytes(created->commit_secret));
      }
    }
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 11);
}

}  // namespace
}  // namespace rfc9420
