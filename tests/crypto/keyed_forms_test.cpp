// The keyed forms give exactly what the one-shot calls give, across many
// calls on one object and after failures.
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/x25519.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

TEST(AeadKey, MatchesOneShotAcrossNoncesSizesAndFailures) {
  for (AeadAlgorithm alg : {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    // Taking the key size from the algorithm lets one body serve both AEADs, 16 bytes for
    // AES-128-GCM and 32 for ChaCha20-Poly1305.
    base::Bytes key(aead_key_size(alg), 0x42), aad = base::to_bytes("aad");
    auto keyed = AeadKey::create(alg, key);
    ASSERT_TRUE(keyed);
    // Empty, a partial block, exactly one 16-byte block, one byte over it, and many blocks.
    for (std::size_t size : {0u, 1u, 16u, 17u, 1024u}) {
      for (std::uint8_t n = 0; n < 3; ++n) {
        // The fill byte is size + n cut to eight bits, so 1024 with n = 2 gives 1026 and a fill of
        // 2.
        base::Bytes nonce(kAeadNonceSize, n), pt(size, static_cast<std::uint8_t>(size + n));
        auto expected = aead_seal(alg, key, nonce, aad, pt).value();
        EXPECT_EQ(keyed->seal(nonce, aad, pt).value(), expected);
        base::Bytes into(size + kAeadTagSize);
        ASSERT_TRUE(keyed->seal_into(nonce, aad, pt, into));
        EXPECT_EQ(into, expected);
        // In place: the plaintext sits at the front of the output buffer.
        base::Bytes inplace = pt;
        // The resize must come before the view below is taken, since growing the vector may move
        // its storage.
        inplace.resize(size + kAeadTagSize);
        ASSERT_TRUE(keyed->seal_into(nonce, aad, base::ByteView(inplace).first(size), inplace));
        EXPECT_EQ(inplace, expected);

        EXPECT_EQ(keyed->open(nonce, aad, expected).value(), pt);
        base::Bytes opened(size, 0xee);
        ASSERT_TRUE(keyed->open_into(nonce, aad, expected, opened));
        EXPECT_EQ(opened, pt);
        base::Bytes bad = expected;
        bad.back() ^= 1;
        // Filling with 0xee first proves that the zeros checked below were written by open_into:
        // on a failed tag it must leave no unauthenticated plaintext in the caller's buffer.
        base::Bytes wiped(size, 0xee);
        auto r = keyed->open_into(nonce, aad, bad, wiped);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CryptoErrorKind::AuthenticationFailed);
        EXPECT_EQ(wiped, base::Bytes(size, 0));
        // The object still works after a failed open.
        EXPECT_EQ(keyed->open(nonce, aad, expected).value(), pt);
      }
    }
  }
}

TEST(AeadKey, RefusesWrongSizes) {
  // 32 bytes would suit the other AEAD, so the size is checked against the chosen algorithm.
  EXPECT_EQ(AeadKey::create(AeadAlgorithm::Aes128Gcm, base::Bytes(32)).error().kind(), CryptoErrorKind::InvalidLength);
  auto key = AeadKey::create(AeadAlgorithm::Aes128Gcm, base::Bytes(16)).value();
  // The nonce has the right length, so the refusals that use it come from the other sizes.
  base::Bytes n12(12), out(20);
  EXPECT_EQ(key.seal(base::Bytes(8), {}, {}).error().kind(), CryptoErrorKind::InvalidLength);
  // 5 bytes of plaintext and a 16-byte tag need 21 bytes, one more than out has.
  EXPECT_EQ(key.seal_into(n12, {}, base::Bytes(5), out).error().kind(), CryptoErrorKind::InvalidLength);
  // One byte less than a tag, so there is nothing that could be authenticated.
  EXPECT_EQ(key.open(n12, {}, base::Bytes(15)).error().kind(), CryptoErrorKind::InvalidLength);
  // A 20-byte input holds 4 bytes of plaintext. The buffer of 20 is larger than that and still
  // refused: the output must fit exactly.
  EXPECT_EQ(key.open_into(n12, {}, base::Bytes(20), out).error().kind(), CryptoErrorKind::InvalidLength);
}

// The one-shot calls remember the last key per thread; alternating keys
// must never seal under the wrong one.
TEST(Aead, OneShotAlternatingKeys) {
  // Nonce and plaintext are shared by both keys, so a difference in the output can only come from
  // the key.
  base::Bytes k1(16, 1), k2(16, 2), nonce(12, 0), pt(40, 7);
  auto a = aead_seal(AeadAlgorithm::Aes128Gcm, k1, nonce, {}, pt).value();
  auto b = aead_seal(AeadAlgorithm::Aes128Gcm, k2, nonce, {}, pt).value();
  EXPECT_NE(a, b);
  // Going back to k1 after k2 would give b if the remembered key were not compared with the one
  // passed in.
  EXPECT_EQ(aead_seal(AeadAlgorithm::Aes128Gcm, k1, nonce, {}, pt).value(), a);
  EXPECT_FALSE(aead_open(AeadAlgorithm::Aes128Gcm, k2, nonce, {}, a));
  EXPECT_EQ(aead_open(AeadAlgorithm::Aes128Gcm, k1, nonce, {}, a).value(), pt);
}

TEST(HmacSha256, KeyedMacMatchesOneShotAndDropsUnfinished) {
  // Around the 64-byte block of SHA-256: keys up to 64 bytes are padded with zeros, while 65 and
  // 131 are hashed down first.
  for (std::size_t key_size : {0u, 20u, 64u, 65u, 131u}) {
    base::Bytes key(key_size, 0xa5);
    HmacSha256 mac(key);
    // SHA-256 padding takes at least 9 bytes, so 55 still fits in one block and 56 spills into a
    // second.
    for (std::size_t size : {0u, 16u, 55u, 56u, 64u, 1024u}) {
      base::Bytes msg(size, static_cast<std::uint8_t>(size));
      EXPECT_EQ(mac.mac(msg), hmac_sha256(key, msg)) << key_size << "/" << size;
    }
    // These bytes are never finished, and the next mac() must start afresh instead of including
    // them.
    mac.update(base::as_bytes("left over"));
    EXPECT_EQ(mac.mac(base::as_bytes("x")), hmac_sha256(key, base::as_bytes("x")));
  }
}

TEST(Hkdf, KeyedExpandMatchesOneShotAcrossExpands) {
  base::Bytes prk = unhex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  HmacSha256 mac(prk);
  // 42 bytes take two HMAC blocks, the second cut to 10 bytes.
  auto okm = hkdf_expand(mac, unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Zero output, part of a block, exactly one 32-byte block, one byte into the second, and 32
  // blocks. The same mac object runs through them all, so state left by one expand would spoil the
  // next.
  for (std::size_t length : {0u, 1u, 16u, 32u, 33u, 1024u}) {
    base::Bytes info(length % 7, 3);
    auto keyed = hkdf_expand(mac, info, length);
    auto once = hkdf_expand(prk, info, length);
    ASSERT_TRUE(keyed && once);
    EXPECT_EQ(hex(*keyed), hex(*once)) << length;
  }
  // HKDF numbers its blocks with a single byte, which bounds the output; a longer request is an
  // error and is not cut short.
  EXPECT_EQ(hkdf_expand(mac, {}, kHkdfMaxOutput + 1).error().kind(), CryptoErrorKind::LimitExceeded);
}

TEST(X25519Agreement, MatchesOneShotAsPeersChange) {
  auto own = X25519PrivateKey::generate(kestrane::testing::system_random()).value();
  X25519Agreement agreement(own);
  auto p1 = X25519PrivateKey::generate(kestrane::testing::system_random()).value().public_key();
  auto p2 = X25519PrivateKey::generate(kestrane::testing::system_random()).value().public_key();
  auto zero = X25519PublicKey::from_bytes(base::Bytes(32, 0)).value();
  // The same peer twice, a change, then back to the first: a result kept from an earlier peer
  // would show up here.
  for (const auto* peer : {&p1, &p1, &p2, &p1}) {
    EXPECT_EQ(hex(agreement.derive(*peer).value()), hex(x25519(own, *peer).value()));
  }
  // This peer was accepted on import, so the refusal comes from the agreement. The derive after it
  // shows that the object outlives the failure.
  auto r = agreement.derive(zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CryptoErrorKind::InvalidKey);
  EXPECT_EQ(hex(agreement.derive(p2).value()), hex(x25519(own, p2).value()));
}

TEST(Ed25519Keyed, SignerAndVerifierMatchOneShot) {
  // RFC 8032 test 2.
  auto key = Ed25519PrivateKey::from_seed(unhex("4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108"));
  ASSERT_TRUE(key);
  Ed25519Signer signer(*key);
  Ed25519Signature sig = signer.sign(unhex("72"));
  EXPECT_EQ(hex(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
            "eeb00d291612bb0c00");
  // Copied after it has signed once; the loop below checks that copy and original give the same
  // signatures.
  Ed25519Signer copy = signer;
  Ed25519Verifier verifier(key->public_key());
  for (std::size_t size : {0u, 1u, 100u, 1024u}) {
    base::Bytes msg(size, 9);
    auto s = signer.sign(msg);
    EXPECT_EQ(s, key->sign(msg));
    EXPECT_EQ(copy.sign(msg), s);
    EXPECT_TRUE(verifier.verify(msg, s));
    EXPECT_TRUE(verifier.verify_strict(msg, s));
    // Byte 5 lies in R, the first half of the signature. The same flip further down restores it.
    s[5] ^= 1;
    EXPECT_FALSE(verifier.verify(msg, s));
    // A signature of the wrong length is simply false; verify has no separate error for it.
    EXPECT_FALSE(verifier.verify(msg, base::ByteView(s).first(63)));
    s[5] ^= 1;
    // A failed verification leaves the verifier usable.
    EXPECT_TRUE(verifier.verify(msg, s));
  }
  Ed25519Verifier vcopy = verifier;
  EXPECT_TRUE(vcopy.verify(unhex("72"), sig));

  // Strict refusals carry over: identity key, trivial signature.
  auto identity = Ed25519PublicKey::from_bytes(unhex("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(identity);
  base::Bytes trivial(64, 0);
  // R is the encoding of the identity point and S is zero, which fits the verification equation
  // for this key whatever the message.
  trivial[0] = 0x01;
  Ed25519Verifier weak(*identity);
  EXPECT_TRUE(weak.verify(base::as_bytes("anything"), trivial));
  EXPECT_FALSE(weak.verify_strict(base::as_bytes("anything"), trivial));
}

}  // namespace
}  // namespace kestrane::crypto
