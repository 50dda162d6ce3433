/*
 * Checks the ratchet tree's structure, hashes and edits, and the validation of new leaves against
 * it. The vector tests load a tree and compare its hashes, resolutions or the outcome of one
 * proposal with given values. The later tests aim at state kept beside the nodes: cached hashes
 * and encodings, which copies of a tree share, and the summaries of members' leaves. Their common
 * method is to fill that state first, edit the tree, and then look for answers that still reflect
 * the old nodes.
 */
#include "rfc9420/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls_vectors.h"
#include "rfc9420/key_package_validation.h"
#include "rfc9420/proposal.h"

namespace rfc9420 {
namespace {

using testing::hex;

// On bad input this records a failure and carries on with an empty node list or a default tree, so
// the caller's own comparisons fail instead of the program stopping. The text after each
// expectation is evaluated only on failure, so error() is not called on a good result.
RatchetTree tree_of(const nlohmann::json& value) {
  auto nodes = decode<RatchetTreeNodes>(hex(value));
  EXPECT_TRUE(nodes.has_value()) << nodes.error().display();
  auto tree = RatchetTree::from_nodes(nodes.value_or(RatchetTreeNodes{}));
  EXPECT_TRUE(tree.has_value()) << tree.error().display();
  return tree.value_or(RatchetTree{});
}

TEST(RatchetTree, ValidationVectors) {
  testing::CaseTally tally{"tree-validation"};
  for (const auto& c : testing::load_mls_vectors("tree-validation.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    const RatchetTree tree = tree_of(c["tree"]);
    // Fatal, because the loop below uses the tree's width to index the vector's arrays.
    ASSERT_EQ(tree.node_width(), c["tree_hashes"].size());
    for (NodeIndex i = 0; i < tree.node_width(); ++i) {
      EXPECT_EQ(tree.node_hash(suite, i), hex(c["tree_hashes"][i])) << "node " << i;
      std::vector<NodeIndex> expected;
      for (const auto& r : c["resolutions"][i]) expected.push_back(r.get<NodeIndex>());
      // Compares order as well as membership, so a resolution listing the right nodes in another
      // sequence fails.
      EXPECT_EQ(tree.resolution(i), expected) << "node " << i;
    }
    EXPECT_TRUE(tree.parent_hashes_valid(suite));
    const Bytes group_id = hex(c["group_id"]);
    EXPECT_TRUE(validate_tree(suite, tree, group_id).has_value());
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 14);
}

TEST(RatchetTree, OperationsVectors) {
  testing::CaseTally tally{"tree-operations"};
  for (const auto& c : testing::load_mls_vectors("tree-operations.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    RatchetTree tree = tree_of(c["tree_before"]);
    EXPECT_EQ(tree.tree_hash(suite), hex(c["tree_hash_before"]));
    auto proposal = decode<Proposal>(hex(c["proposal"]));
    ASSERT_TRUE(proposal.has_value());
    // Only an update needs the sender, since it replaces the sender's own leaf. An add picks its
    // slot itself and a remove names its target.
    const auto sender = c["proposal_sender"].get<LeafIndex>();
    if (const auto* add = std::get_if<Add>(&proposal->body)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal->body)) {
      tree.update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal->body)) {
      tree.remove_leaf(remove->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    // The encoding shows that the nodes are right, including where the list ends; the hash after
    // it covers what is computed from them.
    EXPECT_EQ(encode(tree.to_nodes()), hex(c["tree_after"]));
    EXPECT_EQ(tree.tree_hash(suite), hex(c["tree_hash_after"]));
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 5);
}

TEST(RatchetTree, RefusesMalformedNodeLists) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, 1);
  const Node leaf_node{leaf};
  const Node parent_node{ParentNode{}};
  struct Case {
    const char* name;
    std::vector<std::optional<Node>> nodes;
  };
  // Leaves belong at even positions and parents at odd ones, and the list must end with a leaf
  // that is not blank. Two nodes end at position 1, a parent's place, and a blank at position 2 is
  // a trailing blank that should have been cut off. Blanks in the middle are not the fault in any
  // of these.
  const Case cases[] = {
      {"empty", {}},
      {"ends with a parent", {leaf_node, parent_node}},
      {"ends blank", {leaf_node, std::nullopt, std::nullopt}},
      {"parent at a leaf position", {parent_node, std::nullopt, leaf_node}},
      {"leaf at a parent position", {leaf_node, leaf_node, leaf_node}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RatchetTree::from_nodes({c.nodes}).has_value()) << c.name;
  }
}

// The leaf count is a power of two: the third leaf, index 2, doubles it from 2 to 4. Removing leaf
// 1 leaves a blank that the next add reuses before index 3. Removing leaf 2 then empties the right
// half, so the tree shrinks to 2, and removing leaf 1 shrinks it to 1.
TEST(RatchetTree, AddFillsBlanksAndRemoveTruncates) {
  LeafNode leaf;
  RatchetTree tree = RatchetTree::with_leaf(leaf);
  EXPECT_EQ(tree.add_leaf(leaf), 1u);
  EXPECT_EQ(tree.add_leaf(leaf), 2u);
  EXPECT_EQ(tree.leaf_count(), 4u);
  tree.remove_leaf(1);
  EXPECT_EQ(tree.add_leaf(leaf), 1u);
  tree.remove_leaf(2);
  EXPECT_EQ(tree.leaf_count(), 2u);
  tree.remove_leaf(1);
  EXPECT_EQ(tree.leaf_count(), 1u);
}

// Tree hashes and node encodings are cached per node: after any run of
// edits the cached hash must equal that of a tree rebuilt from the same
// nodes, the extension bytes those of the node list, and edits to a copy
// (which shares the nodes and caches) must leave the original as it was.
TEST(RatchetTree, CachedHashesFollowEditsAndCopiesStayApart) {
  const CipherSuite suite = CipherSuite::suite1();
  auto leaf = [](std::uint8_t tag) {
    LeafNode l;
    l.encryption_key = Bytes(32, tag);
    l.signature_key = Bytes(32, static_cast<std::uint8_t>(tag + 1));
    return l;
  };
  // Going through the node list drops whatever the tree has cached, which gives an independent
  // value to compare with.
  auto fresh_hash = [&](const RatchetTree& t) { return RatchetTree::from_nodes(t.to_nodes()).value().tree_hash(suite); };
  RatchetTree tree = RatchetTree::with_leaf(leaf(0));
  for (std::uint8_t i = 1; i < 7; ++i) tree.add_leaf(leaf(i));
  // A committer's path (leaf 2): parent nodes, then their parent hashes.
  for (NodeIndex p : tree_math::direct_path(tree_math::leaf_to_node(2), tree.leaf_count())) {
    // Leaf 2 is node 4. Seven leaves need a tree of eight, so its path is nodes 5, 3 and 7. Using
    // the node number as the key filler makes the three parents differ.
    tree.set_node(p, Node{ParentNode{Bytes(32, static_cast<std::uint8_t>(p)), {}, {}}});
  }
  // Taken before copying, so the caches are already filled when the copy starts to share them. The
  // next call then changes the copy's parent nodes, and a write through shared state would show in
  // the original's hash.
  const Bytes before = tree.tree_hash(suite);
  RatchetTree copy = tree;
  const Bytes leaf_hash = copy.compute_path_parent_hashes(suite, 2);
  EXPECT_FALSE(leaf_hash.empty());
  EXPECT_EQ(tree.tree_hash(suite), before);
  EXPECT_EQ(copy.tree_hash(suite), fresh_hash(copy));
  EXPECT_NE(copy.tree_hash(suite), before);

  // The steps build on one another, so their order matters. Leaves 0 to 6 are filled at the start:
  // the first add takes leaf 7 and the second takes leaf 8, doubling the tree to sixteen. In the
  // last step removing leaf 8 empties the right half and the tree returns to eight.
  struct Step {
    const char* what;
    std::function<void(RatchetTree&)> edit;
  } steps[] = {
      {"add into a blank", [&](RatchetTree& t) { t.add_leaf(leaf(20)); }},
      {"add with unmerged", [&](RatchetTree& t) { t.add_leaf(leaf(21)); }},
      {"update", [&](RatchetTree& t) { t.update_leaf(3, leaf(22)); }},
      {"remove", [&](RatchetTree& t) { t.remove_leaf(5); }},
      {"set leaf", [&](RatchetTree& t) { t.set_leaf(0, leaf(23)); }},
      {"remove to truncate", [&](RatchetTree& t) {
         t.remove_leaf(8);
         t.remove_leaf(7);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const RatchetTree untouched = copy;
    // Reading the hash and encoding here fills the caches just before the edit, so an edit that
    // fails to drop an affected entry is caught below.
    const Bytes untouched_hash = copy.tree_hash(suite);
    const Bytes untouched_encoding = copy.encoded_nodes();
    step.edit(copy);
    EXPECT_EQ(copy.tree_hash(suite), fresh_hash(copy));
    EXPECT_EQ(copy.encoded_nodes(), encode(copy.to_nodes()));
    EXPECT_EQ(untouched.encoded_nodes(), untouched_encoding);
    EXPECT_EQ(untouched.tree_hash(suite), untouched_hash);
    // The line above could pass on a cached hash alone. Rebuilding from the nodes shows that the
    // nodes themselves were not changed through the copy.
    EXPECT_EQ(RatchetTree::from_nodes(untouched.to_nodes()).value().tree_hash(suite), untouched_hash);
  }
  EXPECT_EQ(tree.tree_hash(suite), before);
}

}  // namespace
}  // namespace rfc9420

namespace rfc9420 {
namespace {

// The encryption key is filled with the seed and the signature key with the seed plus 100, so seed
// 3 gives a signature key of 103s. The small, distinct seeds used below therefore clash only where
// a case sets a key on purpose. The type is overwritten after the basic credential is built, which
// lets a case claim any type.
LeafNode summary_test_leaf(std::uint8_t seed, std::vector<CredentialType> listed = {credential_type::kBasic},
                           CredentialType type = credential_type::kBasic) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, seed);
  leaf.signature_key = Bytes(32, static_cast<std::uint8_t>(seed + 100));
  leaf.credential = Credential::basic(kestrane::base::to_bytes("m" + std::to_string(seed)));
  leaf.credential.credential_type = type;
  leaf.capabilities.credentials = std::move(listed);
  return leaf;
}

// The check of a new leaf against the tree reads each member's leaf only
// when its summary leaves a doubt; every clash is still found, also after a
// member's leaf changed since its summary was made.
TEST(LeafInTree, EveryClashIsFoundThroughTheSummaries) {
  // Leaf indices run one behind the seeds: leaf 1 has seed 2, and leaf 2 has seed 3. Only leaf 2
  // lists X.509 as well; the other two members list basic alone.
  RatchetTree tree = RatchetTree::with_leaf(summary_test_leaf(1));
  tree.add_leaf(summary_test_leaf(2));
  tree.add_leaf(summary_test_leaf(3, {credential_type::kBasic, credential_type::kX509}));
  ASSERT_TRUE(validate_leaf_in_tree(summary_test_leaf(9), tree, std::nullopt).has_value());  // summaries made

  auto with = [](LeafNode leaf, auto edit) {
    edit(leaf);
    return leaf;
  };
  // Shares its first 31 bytes with leaf 1's key and differs in the last, so comparing only the
  // start of a key would refuse it wrongly.
  LeafNode late_difference = summary_test_leaf(9);
  late_difference.encryption_key = Bytes(32, 2);
  late_difference.encryption_key[31] = 7;  // starts as leaf 1's key, differs later
  const struct {
    const char* name;
    LeafNode leaf;
    // Names the slot the new leaf is meant for, whose present keys do not count as a clash. A leaf
    // made from seed 2 fits when this is leaf 1, though it repeats both of that leaf's keys.
    std::optional<LeafIndex> self;
    const char* refusal;  // nothing when the leaf fits
  } cases[] = {
      {"another leaf's encryption key", with(summary_test_leaf(9), [](LeafNode& l) { l.encryption_key = Bytes(32, 2); }),
       std::nullopt, "encryption key already in the group"},
      {"another leaf's signature key", with(summary_test_leaf(9), [](LeafNode& l) { l.signature_key = Bytes(32, 103); }),
       std::nullopt, "signature key already in the group"},
      {"a credential type members do not list", summary_test_leaf(9, {credential_type::kX509}, credential_type::kX509),
       std::nullopt, "a member does not support the leaf's credential type"},
      {"not listing the members' type", summary_test_leaf(9, {credential_type::kX509}), std::nullopt,
       "leaf does not support a member's credential type"},
      {"a type past the summary's bits", summary_test_leaf(9, {credential_type::kBasic, 300}, 300), std::nullopt,
       "a member does not support the leaf's credential type"},
      {"its own slot's keys", summary_test_leaf(2), LeafIndex{1}, nullptr},
      {"keys that start alike", late_difference, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto checked = validate_leaf_in_tree(c.leaf, tree, c.self);
    if (!c.refusal) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    // Compares the message and not just the code, so a leaf refused for the wrong reason does not
    // pass.
    EXPECT_EQ(checked.error().message, c.refusal) << c.name;
  }

  // Leaf 1 moves from seed 2 to seed 5 after its summary was made. A stale summary could go wrong
  // both ways, refusing the keys now free or missing the ones now taken, so both are tried.
  tree.update_leaf(1, summary_test_leaf(5));
  EXPECT_TRUE(validate_leaf_in_tree(summary_test_leaf(2), tree, std::nullopt).has_value()) << "leaf 1's old keys";
  EXPECT_FALSE(validate_leaf_in_tree(summary_test_leaf(5), tree, std::nullopt).has_value()) << "its new ones";
}

}  // namespace
}  // namespace rfc9420
