// The MLS labelled constructions of cipher suite 1 (X25519, AES-128-GCM,
// SHA-256, Ed25519), built here on the public crypto API to show that it
// carries the RFC 9420 vectors.
#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/hpke.h"
#include "crypto/sha256.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

using testing::unhex;

// The trailing space is part of the prefix, and leaving it out would change every labelled hash
// and signature.
constexpr std::string_view kMlsPrefix = "MLS 1.0 ";

// An MLS variable-length vector: a QUIC-style varint length, then the bytes.
void put_vector(base::Bytes& out, base::ByteView bytes) {
  std::size_t n = bytes.size();
  // The top two bits of the first byte give the width: 00 for one byte, 01 for two, 10 for four.
  // So 63 becomes 3f, 64 becomes 40 40, and 300 (0x12c) becomes 41 2c.
  if (n < 0x40) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x4000) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (n >> 8)));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Big-endian, with the width mark on the first byte only: 16,384 becomes 80 00 40 00. The
    // length must stay below 2^30, or its high bits would run into the mark.
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>((shift == 24 ? 0x80 : 0) | ((n >> shift) & 0xff)));
    }
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

base::Bytes mls_label(const std::string& label) { return base::to_bytes(std::string(kMlsPrefix) + label); }

// Two vectors in a row: {label, content} as RefHashInput, SignContent and
// EncryptContext all are.
base::Bytes labelled(base::ByteView label, base::ByteView content) {
  // No prefix is added here. The signing and encryption tests pass the label through mls_label
  // first, while RefHash uses the label exactly as the file gives it.
  base::Bytes out;
  put_vector(out, label);
  put_vector(out, content);
  return out;
}

SecretBytes expand_with_label(base::ByteView secret, const std::string& label, base::ByteView context,
                              std::uint16_t length) {
  // The output length leads as two big-endian bytes, so 32 becomes 00 20. Being part of the info,
  // it makes outputs of different lengths unrelated instead of prefixes of each other.
  base::Bytes kdf_label{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  put_vector(kdf_label, mls_label(label));
  put_vector(kdf_label, context);
  // The secret serves directly as the HKDF pseudorandom key; there is no extract step.
  auto out = hkdf_expand(secret, kdf_label, length);
  EXPECT_TRUE(out);
  // On failure the check above has already recorded it, and an empty secret lets the caller carry
  // on to its own comparison.
  return out ? *out : SecretBytes{};
}

class MlsCryptoBasics : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets its own copy of the case. If none matches, suite1
  // stays null and the fatal assertion keeps the test body from running.
  void SetUp() override {
    for (const auto& c : testing::read_vector_json("mls/crypto-basics.json")) {
      if (c.at("cipher_suite") == 1) suite1 = c;
    }
    ASSERT_FALSE(suite1.is_null()) << "no cipher-suite-1 case";
  }
  // Looks up a field by construction and name. A missing key throws, which fails the test instead
  // of comparing against nothing.
  std::string str(const char* a, const char* b) const { return suite1.at(a).at(b).get<std::string>(); }
  base::Bytes bytes(const char* a, const char* b) const { return unhex(str(a, b)); }
  nlohmann::json suite1;
};

TEST_F(MlsCryptoBasics, RefHash) {
  auto input = labelled(base::as_bytes(str("ref_hash", "label")), bytes("ref_hash", "value"));
  EXPECT_EQ(testing::hex(sha256(input)), str("ref_hash", "out"));
}

TEST_F(MlsCryptoBasics, ExpandWithLabel) {
  auto out = expand_with_label(bytes("expand_with_label", "secret"), str("expand_with_label", "label"),
                               bytes("expand_with_label", "context"),
                               suite1.at("expand_with_label").at("length").get<std::uint16_t>());
  EXPECT_EQ(base::to_hex(out), str("expand_with_label", "out"));
}

TEST_F(MlsCryptoBasics, DeriveSecret) {
  // Deriving a secret is the labelled expand with an empty context and the hash size as its
  // length.
  auto out = expand_with_label(bytes("derive_secret", "secret"), str("derive_secret", "label"), {}, kSha256Size);
  EXPECT_EQ(base::to_hex(out), str("derive_secret", "out"));
}

TEST_F(MlsCryptoBasics, DeriveTreeSecret) {
  const auto& c = suite1.at("derive_tree_secret");
  auto generation = c.at("generation").get<std::uint32_t>();
  // The generation enters the context as four big-endian bytes: 258 becomes 00 00 01 02.
  base::Bytes context{static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
                      static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
  auto out = expand_with_label(bytes("derive_tree_secret", "secret"), str("derive_tree_secret", "label"), context,
                               c.at("length").get<std::uint16_t>());
  EXPECT_EQ(base::to_hex(out), str("derive_tree_secret", "out"));
}

TEST_F(MlsCryptoBasics, SignWithLabel) {
  auto content = labelled(mls_label(str("sign_with_label", "label")), bytes("sign_with_label", "content"));
  auto pub = Ed25519PublicKey::from_bytes(bytes("sign_with_label", "pub"));
  ASSERT_TRUE(pub);
  // The vector's signature is verified before anything is signed here, so a wrong label layout
  // shows up apart from a signing fault.
  EXPECT_TRUE(ed25519_verify(*pub, content, bytes("sign_with_label", "signature")));
  auto priv = Ed25519PrivateKey::from_seed(bytes("sign_with_label", "priv"));
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->public_key(), *pub);
  // Ed25519 is deterministic, so signing again gives the vector's signature.
  EXPECT_EQ(testing::hex(priv->sign(content)), str("sign_with_label", "signature"));
}

TEST_F(MlsCryptoBasics, EncryptWithLabel) {
  // Label and context travel in the HPKE info, which leaves the associated data empty in all the
  // calls below.
  auto info = labelled(mls_label(str("encrypt_with_label", "label")), bytes("encrypt_with_label", "context"));
  auto priv = X25519PrivateKey::from_bytes(bytes("encrypt_with_label", "priv"));
  ASSERT_TRUE(priv);
  EXPECT_EQ(testing::hex(priv->public_key().bytes()), str("encrypt_with_label", "pub"));
  auto opened = hpke_open_base(AeadAlgorithm::Aes128Gcm, bytes("encrypt_with_label", "kem_output"), *priv, info, {},
                               bytes("encrypt_with_label", "ciphertext"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(testing::hex(*opened), str("encrypt_with_label", "plaintext"));

  // Sealing draws a new ephemeral key, so the result cannot be compared with the vector's
  // ciphertext. It is opened again instead.
  auto sealed = hpke_seal_base(AeadAlgorithm::Aes128Gcm, priv->public_key(), info, {}, *opened, kestrane::testing::system_random());
  ASSERT_TRUE(sealed);
  auto again = hpke_open_base(AeadAlgorithm::Aes128Gcm, sealed->enc.view(), *priv, info, {}, sealed->ciphertext);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *opened);
}

}  // namespace
}  // namespace kestrane::crypto
