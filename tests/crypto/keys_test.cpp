/*
 * Checks the key types and the helpers they rest on: X25519 agreement, Ed25519 signing and
 * verification, key generation, and the secret containers. Published vectors fix the exact output,
 * and altered inputs then show where a value is refused, whether on import, in the agreement or
 * during verification. Much of the Ed25519 part is about the gap between plain and strict
 * verification, since an encoded point can be valid and still be one that strict verification must
 * turn down. The tests share no state, and each builds its own keys.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "crypto/constant_time.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "crypto/x25519.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748AgreementBothWays) {
  auto alice = X25519PrivateKey::from_bytes(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519PrivateKey::from_bytes(unhex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex(alice->public_key().bytes()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob->public_key().bytes()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same shared secret.
  auto ab = x25519(*alice, bob->public_key());
  auto ba = x25519(*bob, alice->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(constant_time_equal(*ab, *ba));
}

TEST(X25519, RefusesSmallOrderPeerAndWrongLengths) {
  auto own = X25519PrivateKey::generate(kestrane::testing::system_random());
  ASSERT_TRUE(own);
  // The u-coordinates 0 and 1 belong to points of small order. A clamped X25519 scalar is a
  // multiple of 8, so these peers would force a zero shared secret whatever the private key is.
  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000"}) {
    // Import accepts both points, so callers must look at the result of x25519 and cannot rely on
    // import to reject a peer.
    auto peer = X25519PublicKey::from_bytes(unhex(small));
    ASSERT_TRUE(peer);
    auto r = x25519(*own, *peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CryptoErrorKind::InvalidKey);
  }
  // One byte short for the public key and one too long for the private key: neither is padded nor
  // cut.
  EXPECT_EQ(X25519PublicKey::from_bytes(base::Bytes(31)).error().kind(), CryptoErrorKind::InvalidLength);
  EXPECT_EQ(X25519PrivateKey::from_bytes(base::Bytes(33)).error().kind(), CryptoErrorKind::InvalidLength);
}

TEST(Random, EnvMakesKeysReproducibleDefaultDoesNot) {
  // Two environments built from the same arguments yield the same random bytes, which gives tests
  // stable keys.
  base::FakeEnv a(0, 42), b(0, 42);
  auto ka = Ed25519PrivateKey::generate(a);
  auto kb = Ed25519PrivateKey::generate(b);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->public_key(), kb->public_key());
  // Two draws from the system source must differ; equal keys would mean that the source repeats
  // itself.
  auto r1 = X25519PrivateKey::generate(kestrane::testing::system_random());
  auto r2 = X25519PrivateKey::generate(kestrane::testing::system_random());
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(r1->public_key(), r2->public_key());
}

// All four fields are hex text. The signature decodes to 64 bytes, R in the first 32 and S in the
// last 32.
struct Rfc8032Case {
  std::string seed, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032SignAndVerify) {
  const Rfc8032Case cases[] = {
      {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto key = Ed25519PrivateKey::from_seed(unhex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->public_key().bytes()), c.public_key);
    base::Bytes msg = unhex(c.message);
    auto sig = key->sign(msg);
    EXPECT_EQ(hex(sig), c.signature);
    // Verification uses a key imported from bytes, not the one derived from the seed, so the path
    // a receiver takes is tested too.
    auto pub = Ed25519PublicKey::from_bytes(unhex(c.public_key));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(ed25519_verify(*pub, msg, sig));
    EXPECT_TRUE(ed25519_verify_strict(*pub, msg, sig));
    base::Bytes other = msg;
    // One more zero byte makes a different message, so the signature must fail even though the
    // original bytes are all still there.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(*pub, other, sig));
    // The first and last byte of R, then the first and last byte of S. In the first case byte 63
    // goes from 0x0b to 0x1b, above the 0x10 at the top of the group order, so S falls out of
    // range.
    for (std::size_t i : {0u, 31u, 32u, 63u}) {
      Ed25519Signature bad = sig;
      bad[i] ^= 0x10;
      EXPECT_FALSE(ed25519_verify(*pub, msg, bad));
    }
    EXPECT_FALSE(ed25519_verify(*pub, msg, base::ByteView(sig).first(63)));
  }
}

TEST(Ed25519, ImportChecksTheEncoding) {
  // An encoding holds y in 255 little-endian bits, with the sign of x in the top bit. The field
  // prime p = 2^255 - 19 therefore starts with ed and ends with 7f. Reducing y = p would give 0,
  // and p + 1 would give 1, so accepting them would allow two encodings of one point.
  struct Case {
    const char* what;
    std::string key;
    CryptoErrorKind kind;
  } refused[] = {
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", CryptoErrorKind::InvalidKey},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       CryptoErrorKind::InvalidKey},
      {"y = p + 1 is not canonical", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       CryptoErrorKind::InvalidKey},
      {"x = 0 with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080",
       CryptoErrorKind::InvalidKey},
      {"31 bytes", "01000000000000000000000000000000000000000000000000000000000000", CryptoErrorKind::InvalidLength},
  };
  for (const auto& c : refused) {
    auto r = Ed25519PublicKey::from_bytes(unhex(c.key));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  }
  // Small-order points are points: accepted on import, refused by strict verification.
  auto identity = Ed25519PublicKey::from_bytes(unhex("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(identity);
  // Import does not filter such points, so code that cares must ask is_small_order or verify
  // strictly.
  EXPECT_TRUE(identity->is_small_order());
  auto order8 = Ed25519PublicKey::from_bytes(unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"));
  ASSERT_TRUE(order8);
  EXPECT_TRUE(order8->is_small_order());
}

TEST(Ed25519, StrictVerificationRefusesWhatPlainAccepts) {
  // Identity key with R = identity and S = 0 satisfies the verification
  // equation for every message.
  auto identity = Ed25519PublicKey::from_bytes(unhex("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(identity);
  base::Bytes trivial(64, 0);
  trivial[0] = 0x01;
  EXPECT_TRUE(ed25519_verify(*identity, base::as_bytes("anything"), trivial));
  EXPECT_FALSE(ed25519_verify_strict(*identity, base::as_bytes("anything"), trivial));

  // A real key with R = identity (nonce 0): valid under plain verification.
  auto key = Ed25519PublicKey::from_bytes(unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  ASSERT_TRUE(key);
  // With R the identity, the equation comes down to S·B = h·A. The hash h covers the message, so
  // this S fits only the text used below.
  base::Bytes small_r = unhex(
      "0100000000000000000000000000000000000000000000000000000000000000f0a69ddebb802c89e405561d3315c191f2a6a984f8b7999f1"
      "f271e28c0a9850d");
  EXPECT_TRUE(ed25519_verify(*key, base::as_bytes("small order R"), small_r));
  EXPECT_FALSE(ed25519_verify_strict(*key, base::as_bytes("small order R"), small_r));

  // S = L (not canonical) is refused by both.
  auto seed = Ed25519PrivateKey::from_seed(unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(seed);
  // The seed belongs to the public key imported above, so this signature is valid until S is
  // changed.
  Ed25519Signature sig = seed->sign({});
  // S + L has the same value mod L; adding L to the little-endian S bytes.
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Byte-wise addition from the low end. The first S byte is 0x5f, and 0x5f + 0xed = 0x14c stores
  // 0x4c and carries 1. Both numbers are below 2^253, so the sum fits in 32 bytes and no final
  // carry is lost.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // A verifier that merely reduced S would accept this second form of the same signature, so both
  // variants must check its range.
  EXPECT_FALSE(ed25519_verify(*key, {}, sig));
  EXPECT_FALSE(ed25519_verify_strict(*key, {}, sig));
}

TEST(SecretBytes, WipesOnClearAndMoveLeavesEmpty) {
  SecretBytes s(base::as_bytes("secret"));
  // The copy is taken before the move and compared afterwards, to show that it has storage of its
  // own.
  SecretBytes copy = s;
  SecretBytes moved = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT: checking the moved-from state
  EXPECT_TRUE(constant_time_equal(copy, moved));
  moved.clear();
  EXPECT_TRUE(moved.empty());

  Secret32 a;
  // A fixed-size secret cannot become empty when moved from, so it is overwritten instead: the 5
  // arrives in b and a reads 0.
  a[0] = 5;
  Secret32 b = std::move(a);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(a[0], 0);  // NOLINT: the moved-from array is wiped
  // The input must be exactly 32 bytes; a shorter one gives no value.
  EXPECT_FALSE(Secret32::from_bytes(base::Bytes(31)));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_TRUE(constant_time_equal(base::as_bytes("abc"), base::as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(base::as_bytes("abc"), base::as_bytes("abd")));
  // Different lengths are unequal even where the shorter input is a prefix of the longer one.
  EXPECT_FALSE(constant_time_equal(base::as_bytes("abc"), base::as_bytes("ab")));
}

}  // namespace
}  // namespace kestrane::crypto
