/*
 * Exercises SecretTree, which yields a key and nonce for a leaf, ratchet type and generation,
 * first against test vectors and then through four-leaf trees built by a fixture. The behavioural
 * tests follow a key through its life: next_key draws on the sending side, key_for looks up a
 * generation on the receiving side, and consume retires it. Two settings bound how far back and
 * how far forward key_for reaches. Several tests pass a tree through serialize and deserialize, so
 * limits and consumed generations are checked on restored state as well.
 */
#include "rfc9420/secret_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mls_vectors.h"

namespace rfc9420 {
namespace {

using testing::bytes;
using testing::hex;

TEST(SecretTree, Vectors) {
  testing::CaseTally tally{"secret-tree"};
  for (const auto& c : testing::load_mls_vectors("secret-tree.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    const auto& sd = c["sender_data"];
    // The key and nonce depend on the ciphertext as well as on the secret, so both vector fields
    // go in.
    const SenderDataKey sd_key = derive_sender_data_key(suite, hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    EXPECT_EQ(bytes(sd_key.key), hex(sd["key"]));
    EXPECT_EQ(bytes(sd_key.nonce), hex(sd["nonce"]));

    const auto leaf_count = static_cast<std::uint32_t>(c["leaves"].size());
    SecretTree tree(suite, hex(c["encryption_secret"]), leaf_count);
    for (std::uint32_t leaf = 0; leaf < leaf_count; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        const auto generation = g["generation"].get<std::uint32_t>();
        // One tree serves the whole case, so a leaf's later entries start from the ratchet state
        // its earlier lookups left, not from a fresh derivation.
        auto hs = tree.key_for(leaf, RatchetType::Handshake, generation);
        auto app = tree.key_for(leaf, RatchetType::Application, generation);
        ASSERT_TRUE(hs && app) << "leaf " << leaf << " generation " << generation;
        EXPECT_EQ(bytes(hs->key), hex(g["handshake_key"]));
        EXPECT_EQ(bytes(hs->nonce), hex(g["handshake_nonce"]));
        EXPECT_EQ(bytes(app->key), hex(g["application_key"]));
        EXPECT_EQ(bytes(app->nonce), hex(g["application_nonce"]));
      }
    }
    ++tally.checked;
  }
  // Pins how many cases really ran: a suite no longer recognised would otherwise only move to the
  // skipped count and the test would still pass.
  EXPECT_EQ(tally.checked, 3);
}

class SecretTreeRatchet : public ::testing::Test {
 protected:
  // The secret is the same fixed 32 bytes each time, so two trees made in one test derive equal
  // keys and can play sender and receiver. Valid leaves are 0 to 3.
  SecretTree tree(SecretTreeSettings settings) { return SecretTree(suite, Bytes(32, 9), 4, settings); }
  const CipherSuite suite = CipherSuite::suite1();
};

TEST_F(SecretTreeRatchet, SenderAndReceiverAgree) {
  SecretTree sender = tree({});
  SecretTree receiver = tree({});
  for (int i = 0; i < 3; ++i) {
    auto sent = sender.next_key(2, RatchetType::Application);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->generation, static_cast<std::uint32_t>(i));
    auto got = receiver.key_for(2, RatchetType::Application, sent->generation);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bytes(got->key), bytes(sent->key));
    receiver.consume(2, RatchetType::Application, sent->generation);
  }
}

TEST_F(SecretTreeRatchet, ConsumedKeyCannotBeUsedAgain) {
  SecretTree t = tree({});
  ASSERT_TRUE(t.key_for(1, RatchetType::Handshake, 0).has_value());
  t.consume(1, RatchetType::Handshake, 0);
  auto again = t.key_for(1, RatchetType::Handshake, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::GenerationConsumed);
}

TEST_F(SecretTreeRatchet, OutOfOrderWithinToleranceOnly) {
  SecretTree t = tree({/*out_of_order_tolerance=*/3, /*maximum_forward_distance=*/100});
  // Jumping straight to 10 is well inside the forward limit of 100, so the tolerance of 3 alone
  // decides which earlier generations survive.
  ASSERT_TRUE(t.key_for(0, RatchetType::Application, 10).has_value());
  // 7..9 are within 3 of 10 and still kept; 6 and below are gone.
  for (std::uint32_t g : {7u, 8u, 9u}) EXPECT_TRUE(t.key_for(0, RatchetType::Application, g).has_value()) << g;
  for (std::uint32_t g : {0u, 5u, 6u}) {
    auto late = t.key_for(0, RatchetType::Application, g);
    ASSERT_FALSE(late.has_value()) << g;
    EXPECT_EQ(late.error().code, ErrorCode::GenerationConsumed);
  }
  // The other ratchet of the leaf is untouched.
  EXPECT_TRUE(t.key_for(0, RatchetType::Handshake, 0).has_value());
}

TEST_F(SecretTreeRatchet, RefusesJumpsBeyondForwardDistance) {
  SecretTree t = tree({32, 1000});
  // A fresh ratchet expects generation 0, so with a distance of 1000 the limit is inclusive: 1000
  // is served and 1001 is the first refused.
  auto far = t.key_for(3, RatchetType::Application, 1001);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().code, ErrorCode::GenerationTooFar);
  EXPECT_TRUE(t.key_for(3, RatchetType::Application, 1000).has_value());
}

TEST_F(SecretTreeRatchet, LastGenerationIsRefusedPromptly) {
  SecretTree t = tree({});
  // This draw puts a ratchet for leaf 0 into the stored state, with 1 as its next generation,
  // which the search below relies on.
  ASSERT_TRUE(t.next_key(0, RatchetType::Application).has_value());
  // Move the stored application ratchet of leaf 0 to the end of its range.
  Bytes stored = t.serialize();
  // Four bytes of leaf index 0, one byte for the ratchet type, then the next generation as a
  // big-endian 1.
  const Bytes entry{0, 0, 0, 0, 1, 0, 0, 0, 1};
  auto at = std::search(stored.begin(), stored.end(), entry.begin(), entry.end());
  ASSERT_NE(at, stored.end());
  std::fill(at + 5, at + 9, 0xFF);
  // The four generation bytes become FF FF FF FE, which is UINT32_MAX - 1, one step before the
  // end.
  at[8] = 0xFE;
  auto near_end = SecretTree::deserialize(stored);
  ASSERT_TRUE(near_end.has_value()) << near_end.error().display();
  // The target is only one generation ahead, so the refusal comes from the end of the range and
  // not from the forward distance.
  auto last = near_end->key_for(0, RatchetType::Application, UINT32_MAX);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().code, ErrorCode::GenerationTooFar);
  EXPECT_TRUE(near_end->key_for(0, RatchetType::Application, UINT32_MAX - 1).has_value());
  // With UINT32_MAX - 1 taken, the only generation left is the refused one, so a draw has to fail
  // instead of wrapping round to 0.
  EXPECT_FALSE(near_end->next_key(0, RatchetType::Application).has_value());
  // A fresh ratchet refuses it too, whatever the forward distance allows.
  SecretTree wide = tree({0, UINT32_MAX});
  EXPECT_FALSE(wide.key_for(1, RatchetType::Handshake, UINT32_MAX).has_value());
}

TEST_F(SecretTreeRatchet, StoredWindowsAreBounded) {
  // A stored state claiming a huge window would let one draw derive for ever.
  const struct {
    SecretTreeSettings settings;
    bool loads;
  } cases[] = {
      {{kMaxRatchetWindow, kMaxRatchetWindow}, true},
      {{kMaxRatchetWindow + 1, 1000}, false},
      {{32, kMaxRatchetWindow + 1}, false},
      {{32, 0x7FFBFF01}, false},
  };
  for (const auto& c : cases) {
    // Building and serializing accept oversized settings; the bound is enforced on loading, and a
    // value one past it in either field is enough to be refused.
    auto restored = SecretTree::deserialize(tree(c.settings).serialize());
    EXPECT_EQ(restored.has_value(), c.loads) << c.settings.out_of_order_tolerance << " "
                                             << c.settings.maximum_forward_distance;
    if (!restored) {
      EXPECT_EQ(restored.error().code, ErrorCode::Decode);
    }
  }
}

TEST_F(SecretTreeRatchet, RefusesLeavesOutsideTheTree) {
  SecretTree t = tree({});
  auto outside = t.key_for(4, RatchetType::Application, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, ErrorCode::InvalidMessage);
  EXPECT_FALSE(t.next_key(4, RatchetType::Handshake).has_value());
}

TEST_F(SecretTreeRatchet, StateSurvivesSerialization) {
  SecretTree t = tree({5, 50});
  ASSERT_TRUE(t.next_key(0, RatchetType::Application).has_value());
  ASSERT_TRUE(t.key_for(1, RatchetType::Handshake, 4).has_value());
  t.consume(1, RatchetType::Handshake, 4);
  // At this point leaf 1 has generation 4 consumed and 0 to 3 skipped but kept, all inside the
  // tolerance of 5, while leaf 3 has never been used.
  auto restored = SecretTree::deserialize(t.serialize());
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(restored->settings(), (SecretTreeSettings{5, 50}));
  // Compared before the lookups below, since those change the state of both trees.
  EXPECT_EQ(restored->serialize(), t.serialize());
  // Consumed stays consumed, skipped stays available, unseen leaves derive.
  EXPECT_FALSE(restored->key_for(1, RatchetType::Handshake, 4).has_value());
  auto skipped = restored->key_for(1, RatchetType::Handshake, 2);
  auto original = t.key_for(1, RatchetType::Handshake, 2);
  ASSERT_TRUE(skipped && original);
  EXPECT_EQ(bytes(skipped->key), bytes(original->key));
  auto next = restored->next_key(0, RatchetType::Application);
  ASSERT_TRUE(next.has_value());
  // Generation 0 was drawn before saving. Starting from 0 again after a load would use the same
  // key and nonce twice.
  EXPECT_EQ(next->generation, 1u);
  EXPECT_EQ(bytes(restored->key_for(3, RatchetType::Application, 0)->key),
            bytes(t.key_for(3, RatchetType::Application, 0)->key));

  Bytes truncated = t.serialize();
  truncated.pop_back();
  EXPECT_FALSE(SecretTree::deserialize(truncated).has_value());
}

}  // namespace
}  // namespace rfc9420
