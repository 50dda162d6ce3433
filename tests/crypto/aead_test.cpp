/*
 * Checks the authenticated seal and open calls, and the ChaCha20 keystream function on its own,
 * against fixed vectors and then against altered or wrongly sized input. Sealing returns the
 * ciphertext with its tag appended, and opening takes that same buffer with the same key, nonce
 * and associated data. Calls report failure in their result, where the error kind tells a failed
 * authentication from a bad length or an exhausted block counter.
 */
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/chacha20.h"
#include "test_util.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

// 114 bytes, so the cipher must run through one full 64-byte block and 50 bytes of a second.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// Key, nonce, associated data and the sealed result are hex text, while the plaintext is raw
// bytes.
struct KnownAnswer {
  const char* name;
  AeadAlgorithm algorithm;
  std::string key, nonce, aad;
  base::Bytes plaintext;
  std::string sealed;  // ciphertext then tag
};

TEST(Aead, KnownAnswers) {
  const KnownAnswer cases[] = {
      // The first two cases of the original GCM paper's AES-128 list.
      {"gcm empty", AeadAlgorithm::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "", {},
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"gcm zero block", AeadAlgorithm::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
       base::Bytes(16, 0), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      // RFC 8439 section 2.8.2.
      {"chacha20-poly1305", AeadAlgorithm::ChaCha20Poly1305,
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
       "50515253c0c1c2c3c4c5c6c7", base::to_bytes(kSunscreen),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
       "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
       "6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sealed bytes are compared before opening, since a mistake shared by both directions
    // would pass a plain round trip.
    auto sealed = aead_seal(c.algorithm, unhex(c.key), unhex(c.nonce), unhex(c.aad), c.plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), c.sealed);
    auto opened = aead_open(c.algorithm, unhex(c.key), unhex(c.nonce), unhex(c.aad), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(Aead, AnyChangeFailsAuthentication) {
  for (AeadAlgorithm alg : {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
    base::Bytes key(aead_key_size(alg), 7), nonce(kAeadNonceSize, 9), aad = base::to_bytes("header");
    auto sealed = aead_seal(alg, key, nonce, aad, base::as_bytes("attack at dawn"));
    ASSERT_TRUE(sealed);
    // The 14 plaintext bytes seal to 30: indexes 0 to 13 change the ciphertext and 14 to 29 the
    // tag. One flipped bit in either must fail the same way.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      base::Bytes bad = *sealed;
      bad[i] ^= 0x01;
      auto r = aead_open(alg, key, nonce, aad, bad);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().kind(), CryptoErrorKind::AuthenticationFailed);
    }
    EXPECT_FALSE(aead_open(alg, key, nonce, base::as_bytes("other"), *sealed));
    base::Bytes other_nonce = nonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(aead_open(alg, key, other_nonce, aad, *sealed));
    // A context reused after a failure still works.
    EXPECT_TRUE(aead_open(alg, key, nonce, aad, *sealed));
  }
}

TEST(Aead, RefusesWrongSizes) {
  base::Bytes k16(16), k32(32), n12(12), n8(8);
  // A key size that suits one algorithm must still be refused by the other.
  EXPECT_EQ(aead_seal(AeadAlgorithm::Aes128Gcm, k32, n12, {}, {}).error().kind(), CryptoErrorKind::InvalidLength);
  EXPECT_EQ(aead_seal(AeadAlgorithm::ChaCha20Poly1305, k16, n12, {}, {}).error().kind(),
            CryptoErrorKind::InvalidLength);
  EXPECT_EQ(aead_seal(AeadAlgorithm::Aes128Gcm, k16, n8, {}, {}).error().kind(), CryptoErrorKind::InvalidLength);
  // 15 bytes cannot hold the 16-byte tag, so this is a length error and not a failed
  // authentication.
  EXPECT_EQ(aead_open(AeadAlgorithm::Aes128Gcm, k16, n12, {}, base::Bytes(15)).error().kind(),
            CryptoErrorKind::InvalidLength);
}

// RFC 8439 sections 2.3.2 (one block of keystream) and 2.4.2 (encryption).
TEST(ChaCha20, Rfc8439) {
  base::Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Zero input makes the XOR return the keystream itself.
  base::Bytes block(64, 0);
  ASSERT_TRUE(chacha20_xor(key, unhex("000000090000004a00000000"), 1, block, block));
  EXPECT_EQ(hex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de1"
            "64eb9cbd083e8a2503c4e");

  base::Bytes text = base::to_bytes(kSunscreen);
  base::Bytes nonce = unhex("000000000000004a00000000");
  ASSERT_TRUE(chacha20_xor(key, nonce, 1, text, text));  // in place
  EXPECT_EQ(hex(text),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65"
            "152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8e"
            "edf2785e42874d");
  base::Bytes back(text.size());
  // XOR with the same keystream undoes itself, so encrypting again from counter 1 restores the
  // text. This call also writes to a separate buffer.
  ASSERT_TRUE(chacha20_xor(key, nonce, 1, text, back));
  EXPECT_EQ(back, base::to_bytes(kSunscreen));
}

TEST(ChaCha20, RefusesBadSizesAndCounterOverflow) {
  base::Bytes key(32), nonce(12), one(1), sixty_five(65);
  EXPECT_FALSE(chacha20_xor(base::Bytes(31), nonce, 0, one, one));
  EXPECT_FALSE(chacha20_xor(key, base::Bytes(8), 0, one, one));
  // Output must match the input length exactly, so a larger buffer is refused too.
  base::Bytes out(2);
  EXPECT_FALSE(chacha20_xor(key, nonce, 0, one, out));
  // The last block of the counter space is usable; one block past it is not.
  EXPECT_TRUE(chacha20_xor(key, nonce, 0xffffffff, one, one));
  // 65 bytes need two blocks, and after 0xffffffff a 32-bit counter would wrap to 0 and repeat
  // keystream.
  auto over = chacha20_xor(key, nonce, 0xffffffff, sixty_five, sixty_five);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), CryptoErrorKind::LimitExceeded);
}

}  // namespace
}  // namespace kestrane::crypto
