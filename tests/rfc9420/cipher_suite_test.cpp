/*
 * Checks the one supported cipher suite against published test vectors and against itself.
 * Deterministic operations must reproduce the vector's bytes exactly. Encryption draws on random
 * input, so it is checked by opening a given ciphertext and then one sealed here. Wrong labels
 * must make verification and decryption fail.
 */
#include "rfc9420/cipher_suite.h"

#include <gtest/gtest.h>

#include "mls_vectors.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::hex;

std::string text(const nlohmann::json& v) { return v.get<std::string>(); }

TEST(CipherSuite, RefusesOtherSuites) {
  for (CipherSuiteId id : {0x0000, 0x0002, 0x0003, 0x0007, 0xffff}) {
    auto suite = CipherSuite::from_id(static_cast<CipherSuiteId>(id));
    ASSERT_FALSE(suite.has_value()) << id;
    EXPECT_EQ(suite.error().code, ErrorCode::UnsupportedCipherSuite);
  }
  EXPECT_TRUE(CipherSuite::from_id(1).has_value());
}

TEST(CipherSuite, CryptoBasicsVectors) {
  testing::CaseTally tally{"crypto-basics"};
  for (const auto& c : testing::load_mls_vectors("crypto-basics.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    // The vector file also covers suites that from_id refuses; these are counted as skipped. The
    // check after the loop requires exactly one checked case, so the test cannot pass by skipping
    // everything.
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;

    const auto& ref = c["ref_hash"];
    EXPECT_EQ(suite.ref_hash(text(ref["label"]), hex(ref["value"])), hex(ref["out"]));

    const auto& ewl = c["expand_with_label"];
    // Secrets come back as SecretBytes, and testing::bytes turns them into plain bytes for the
    // comparison.
    const SecretBytes expanded = suite.expand_with_label(hex(ewl["secret"]), text(ewl["label"]),
                                                         hex(ewl["context"]), ewl["length"].get<std::size_t>());
    EXPECT_EQ(testing::bytes(expanded), hex(ewl["out"]));

    const auto& ds = c["derive_secret"];
    const SecretBytes derived = suite.derive_secret(hex(ds["secret"]), text(ds["label"]));
    EXPECT_EQ(testing::bytes(derived), hex(ds["out"]));

    const auto& dts = c["derive_tree_secret"];
    // The generation number is an input to the derivation as well as the label, so the vector
    // fixes both.
    const SecretBytes tree = suite.derive_tree_secret(hex(dts["secret"]), text(dts["label"]),
                                                      dts["generation"].get<std::uint32_t>(),
                                                      dts["length"].get<std::size_t>());
    EXPECT_EQ(testing::bytes(tree), hex(dts["out"]));

    const auto& swl = c["sign_with_label"];
    // The vector's own signature is verified before anything is signed here, so a fault shared by
    // signing and verifying cannot hide.
    EXPECT_TRUE(suite.verify_with_label(hex(swl["pub"]), text(swl["label"]), hex(swl["content"]),
                                        hex(swl["signature"])));
    auto signature = suite.sign_with_label(hex(swl["priv"]), text(swl["label"]), hex(swl["content"]));
    ASSERT_TRUE(signature.has_value());
    // Ed25519 is deterministic.
    EXPECT_EQ(*signature, hex(swl["signature"]));
    // The label is part of what is signed: the same key, content and signature fail under another
    // one.
    EXPECT_FALSE(suite.verify_with_label(hex(swl["pub"]), "other label", hex(swl["content"]), *signature));
    EXPECT_EQ(*suite.signature_public_key(hex(swl["priv"])), hex(swl["pub"]));

    const auto& enc = c["encrypt_with_label"];
    // The fields are in the order KEM output, then ciphertext.
    const HpkeCiphertext given{hex(enc["kem_output"]), hex(enc["ciphertext"])};
    auto plain = suite.decrypt_with_label(hex(enc["priv"]), text(enc["label"]), hex(enc["context"]), given);
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    EXPECT_EQ(testing::bytes(*plain), hex(enc["plaintext"]));
    // A fresh sealing has a random KEM output, so it cannot be compared with the vector; opening
    // it with the matching private key must give the plaintext back.
    auto sealed = suite.encrypt_with_label(hex(enc["pub"]), text(enc["label"]), hex(enc["context"]),
                                           hex(enc["plaintext"]), kestrane::testing::system_random());
    ASSERT_TRUE(sealed.has_value());
    auto reopened = suite.decrypt_with_label(hex(enc["priv"]), text(enc["label"]), hex(enc["context"]), *sealed);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(testing::bytes(*reopened), hex(enc["plaintext"]));
    // Key, context and ciphertext are right here, so the label alone causes the refusal.
    EXPECT_FALSE(suite.decrypt_with_label(hex(enc["priv"]), "other label", hex(enc["context"]), *sealed));
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 1);
}

TEST(CipherSuite, DerivedKeyPairIsStable) {
  const CipherSuite suite = CipherSuite::suite1();
  // The same 32 bytes of input key material must lead to the same key pair each time, with the
  // 32-byte public key of X25519.
  const Bytes ikm(32, 7);
  auto a = suite.derive_key_pair(ikm);
  auto b = suite.derive_key_pair(ikm);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(a->public_key.size(), 32u);
}

}  // namespace
}  // namespace rfc9420
