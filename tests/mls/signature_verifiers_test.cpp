// The identity signs with the key it keeps, and checks of signatures keep
// the keys they parsed: each answers as a check with a key parsed afresh,
// the table stays within its bound, and keys it let go check as before.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/ed25519.h"
#include "mls/identity_services.h"
#include "mls/signature_verifiers.h"
#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::text;

// The seed is one byte repeated 32 times, so the same number gives the same key on each run.
crypto::Ed25519PrivateKey verifiers_key(std::uint8_t seed_byte) {
  return crypto::Ed25519PrivateKey::from_seed(base::Bytes(32, seed_byte)).value();
}

// The public key is read once, before the loop, so the second round shows that the identity loaded
// again at the end of the first still signs under the same key.
TEST(IdentitySigning, SignaturesVerifyUnderTheIdentityAcrossReloads) {
  Install a{1};
  const base::Bytes key = a.mls->identity_public_key().value();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* what : {"first", "second"}) {
      auto sig = a.mls->sign(text(what));
      ASSERT_TRUE(sig.has_value()) << sig.error().display();
      EXPECT_TRUE(verify_signature(key, text(what), *sig).value());
      EXPECT_FALSE(verify_signature(key, text("other"), *sig).value());
    }
    ASSERT_TRUE(a.mls->load_identity().has_value());
  }
}

TEST(SignatureVerifiers, EachCheckAnswersAsAFreshlyParsedKey) {
  const crypto::Ed25519PrivateKey alice = verifiers_key(1), bob = verifiers_key(2);
  const auto sig = alice.sign(text("m"));
  const base::Bytes good(sig.begin(), sig.end());
  base::Bytes bent = good;
  // Flipping one bit keeps the length at 64 bytes, so the signature is still well formed and the
  // answer is a plain false, unlike the 63-byte one below, which is an error.
  bent[5] ^= 1;
  const base::Bytes off_curve(32, 0xff);
  struct Case {
    const char* name;
    base::ByteView key;
    const char* message;
    base::ByteView signature;
    // True and false are both answers to a check that could be made; an empty value means that the
    // key or signature was refused before that, with the kind in error.
    std::optional<bool> answer;  // nothing: the error
    MlsError::Kind error = MlsError::Kind::InvalidPublicKey;
  };
  const Case cases[] = {
      {"its signer's", alice.public_key().view(), "m", good, true},
      {"another message", alice.public_key().view(), "n", good, false},
      {"another key", bob.public_key().view(), "m", good, false},
      {"a changed signature", alice.public_key().view(), "m", bent, false},
      {"a short signature", alice.public_key().view(), "m", base::ByteView(good).first(63), std::nullopt,
       MlsError::Kind::VerificationFailed},
      {"a short key", alice.public_key().view().first(31), "m", good, std::nullopt},
      {"no point on the curve", off_curve, "m", good, std::nullopt},
  };
  // Room for four is more than the two valid keys used, so neither has to be let go between the
  // rounds.
  SignatureVerifiers verifiers(4);
  // Twice: parsed the first time, kept the second.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? ", kept" : ", parsed"));
      auto answer = verifiers.verify(c.key, text(c.message), c.signature);
      auto fresh = verify_signature(c.key, text(c.message), c.signature);
      ASSERT_EQ(answer.has_value(), c.answer.has_value());
      ASSERT_EQ(fresh.has_value(), c.answer.has_value());
      if (c.answer) {
        EXPECT_EQ(*answer, *c.answer);
        EXPECT_EQ(*fresh, *c.answer);
      } else {
        EXPECT_EQ(answer.error().kind(), c.error);
        // The text is compared as well as the kind, so a caller cannot tell the table's refusal
        // from that of verify_signature.
        EXPECT_EQ(answer.error().display(), fresh.error().display());
      }
    }
  }
  // Only valid keys are kept.
  EXPECT_EQ(verifiers.size(), 2u);
}

// Ten keys pass through a table of three, so at least seven of them are no longer kept when the
// second round starts. Those must be parsed again and still give the right answers. The wrong
// message is checked straight after the right one, so that a key just used is not taken as proof
// of any signature.
TEST(SignatureVerifiers, MoreKeysThanItKeepsStillCheck) {
  std::vector<crypto::Ed25519PrivateKey> keys;
  for (std::uint8_t i = 1; i <= 10; ++i) keys.push_back(verifiers_key(i));
  SignatureVerifiers verifiers(3);
  for (int round = 0; round < 2; ++round) {
    for (const auto& key : keys) {
      const auto sig = key.sign(text("m"));
      EXPECT_TRUE(verifiers.verify(key.public_key().view(), text("m"), sig).value());
      EXPECT_FALSE(verifiers.verify(key.public_key().view(), text("n"), sig).value());
      EXPECT_LE(verifiers.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace kestrane::mls
