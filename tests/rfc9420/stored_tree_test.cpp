// The group's tree as storage keeps it: every slot with its subtree hash, in
// a JSON object; the earlier form (a JSON string of hex) still reads.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "memory_storage.h"
#include "rfc9420/group.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::MemoryStorage;

constexpr std::uint64_t kStoredTreeNow = 1'700'000'000;

KeyPackage stored_tree_member(std::string_view name) {
  const CipherSuite& suite = CipherSuite::suite1();
  auto signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
  KeyPackageOptions options;
  options.lifetime = {0, kStoredTreeNow * 2};
  return build_key_package(suite, Credential::basic(kestrane::base::to_bytes(name)), signer, options,
                           kestrane::testing::system_random())
      .value()
      .key_package;
}

// Six members: parent nodes on the creator's path, and an unmerged leaf
// added after it.
Group stored_tree_group(SignatureKeyPair& signer) {
  const CipherSuite& suite = CipherSuite::suite1();
  signer = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
  Group g = Group::create(suite, kestrane::base::to_bytes("group:stored"), Credential::basic(kestrane::base::to_bytes("c")),
                          signer, {{0, kStoredTreeNow * 2}, {}, {}}, {}, {}, kestrane::testing::system_random())
                .value();
  auto add = [&](std::vector<KeyPackageToAdd> adds, bool path) {
    EXPECT_TRUE(g.commit({std::move(adds), {}, {}, path, {}}, signer, kestrane::testing::system_random()).has_value());
    EXPECT_TRUE(g.merge_pending_commit().has_value());
  };
  add({stored_tree_member("m1"), stored_tree_member("m2"), stored_tree_member("m3"), stored_tree_member("m4")}, true);
  add({stored_tree_member("m5")}, false);
  return g;
}

Bytes& tree_record(MemoryStorage& s, const Group& g) {
  return s.records()[{std::string(storage_label::kTree), group_key_text(g.group_id())}];
}

TEST(StoredTree, RoundTripsWithItsHashesAndTheEarlierFormStillLoads) {
  SignatureKeyPair signer;
  const Group g = stored_tree_group(signer);
  bool unmerged = false;
  for (NodeIndex i = 1; i < g.tree().node_width(); i += 2) {
    if (const ParentNode* p = g.tree().parent(i)) unmerged = unmerged || !p->unmerged_leaves.empty();
  }
  ASSERT_TRUE(unmerged);

  auto tree = RatchetTree::from_stored_form(g.tree().stored_form(g.suite()));
  ASSERT_TRUE(tree.has_value()) << tree.error().display();
  // Compared as encoded: a commit leaf in memory keeps its template's
  // lifetime, which its encoding leaves out.
  EXPECT_EQ(tree->encoded_nodes(), g.tree().encoded_nodes());
  EXPECT_EQ(tree->node_width(), g.tree().node_width());
  EXPECT_EQ(tree->tree_hash(g.suite()), g.context().tree_hash);

  MemoryStorage storage;
  ASSERT_TRUE(g.store(storage).has_value());
  const std::string record(kestrane::base::as_chars(tree_record(storage, g)));
  EXPECT_TRUE(record.starts_with("{\"nodes\":\"")) << record.substr(0, 20);
  // The form installs before this one wrote: the node list and tree hash as
  // a JSON string of hex.
  TlsWriter old;
  g.tree().to_nodes().encode(old);
  old.opaque(g.tree().tree_hash(g.suite()));
  const std::string hex = json_bytes_value(old.bytes());
  tree_record(storage, g).assign(hex.begin(), hex.end());
  for (int pass = 0; pass < 2; ++pass) {
    auto loaded = Group::load(storage, g.group_id());
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << pass;
    EXPECT_EQ((*loaded)->tree().encoded_nodes(), g.tree().encoded_nodes());
    EXPECT_EQ((*loaded)->tree().tree_hash(g.suite()), g.context().tree_hash);
    ASSERT_TRUE((*loaded)->store(storage).has_value());  // the second pass reads the current form
  }
  EXPECT_TRUE(std::string(kestrane::base::as_chars(tree_record(storage, g))).starts_with("{\"nodes\":\""));

  // An earlier-form tree that no longer matches the context (the first
  // leaf's encryption key edited) is refused at once: loaded, it would be
  // written back in the current form and refused on the next start.
  Bytes edited = old.bytes();
  edited[5] ^= 1;
  const std::string edited_hex = json_bytes_value(edited);
  tree_record(storage, g).assign(edited_hex.begin(), edited_hex.end());
  EXPECT_FALSE(Group::load(storage, g.group_id()).has_value());
}

TEST(StoredTree, RefusesFormsThatAreNoTree) {
  SignatureKeyPair signer;
  const Group g = stored_tree_group(signer);
  const Bytes good = g.tree().stored_form(g.suite());
  // Slot 0 (the creator's leaf) starts at byte 5: version, then a u32 width.
  auto edited = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  auto with_width = [&](std::uint32_t width) {
    return edited([&](Bytes& b) {
      for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<std::uint8_t>(width >> (8 * (3 - i)));
    });
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", Bytes{}},
      {"another version", edited([](Bytes& b) { b[0] = 2; })},
      {"a width of no full tree", with_width(14)},
      {"a width past the largest tree", with_width((1u << 18) - 1)},
      {"a width past the bytes there are", with_width((1u << 16) - 1)},
      {"unknown slot flags", edited([](Bytes& b) { b[5] |= 4; })},
      {"a parent in a leaf slot", edited([](Bytes& b) { b[6] = 2; })},
      {"trailing bytes", edited([](Bytes& b) { b.push_back(0); })},
      {"cut short", edited([](Bytes& b) { b.resize(b.size() - 1); })},
      {"no leaf at all", Bytes{1, 0, 0, 0, 1, 0}},
  };
  for (const auto& [what, bytes] : cases) {
    auto tree = RatchetTree::from_stored_form(bytes);
    ASSERT_FALSE(tree.has_value()) << what;
  }

  // In storage: a tree whose hashes are not the context's, and records that
  // are not the form.
  MemoryStorage storage;
  ASSERT_TRUE(g.store(storage).has_value());
  SignatureKeyPair other_signer;
  const std::string other_form =
      "{\"nodes\":\"" + kestrane::base::base64_encode(stored_tree_group(other_signer).tree().stored_form(g.suite())) + "\"}";
  const std::pair<const char*, std::string> records[] = {
      {"another group's tree", other_form},
      {"not base64", "{\"nodes\":\"!!\"}"},
      {"another member", "{\"nodes\":\"AQ==\",\"x\":1}"},
      {"no nodes", "{}"},
  };
  for (const auto& [what, record] : records) {
    MemoryStorage copy = storage;
    tree_record(copy, g).assign(record.begin(), record.end());
    auto loaded = Group::load(copy, g.group_id());
    ASSERT_FALSE(loaded.has_value()) << what;
    EXPECT_EQ(loaded.error().code, ErrorCode::Decode) << what;
  }
}

}  // namespace
}  // namespace rfc9420
