#include <gtest/gtest.h>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/signature_key_cache.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

// The cache hands out objects for the key asked for, whatever it held
// before: a changed seed or leaf key is never served from a stale entry.
TEST(SignatureKeyCache, FollowsChangedKeysAndRefusesBadOnes) {
  const CipherSuite suite = CipherSuite::suite1();
  const auto a = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
  const auto b = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
  const Bytes message = kestrane::base::to_bytes("content");
  SignatureKeyCache cache;

  auto signer = cache.signer(a.private_key);
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->public_key().view().size(), 32u);
  EXPECT_TRUE(std::ranges::equal((*signer)->public_key().view(), a.public_key));
  const Bytes by_a = suite.sign_with_label(**signer, "label", message);
  EXPECT_EQ(by_a, suite.sign_with_label(a.private_key, "label", message).value());
  auto other = cache.signer(b.private_key);
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::ranges::equal((*other)->public_key().view(), b.public_key));
  EXPECT_FALSE(cache.signer(Bytes(31, 1)));

  auto* v = cache.verifier(3, a.public_key);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(suite.verify_with_label(*v, "label", message, by_a));
  EXPECT_FALSE(suite.verify_with_label(*v, "other label", message, by_a));
  // Leaf 3 now holds b's key: a's signature must no longer verify for it.
  v = cache.verifier(3, b.public_key);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(suite.verify_with_label(*v, "label", message, by_a));
  // Not a point on the curve (y = 2 has no x).
  Bytes bad(32, 0);
  bad[0] = 2;
  EXPECT_EQ(cache.verifier(4, bad), nullptr);
  EXPECT_EQ(cache.verifier(4, Bytes(31, 0)), nullptr);

  // A copy serves the same answers, signing with a context of its own.
  SignatureKeyCache copy = cache;
  auto* w = copy.verifier(5, a.public_key);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(suite.verify_with_label(*w, "label", message, by_a));
  auto copied = copy.signer(b.private_key);
  ASSERT_TRUE(copied);
  EXPECT_NE(*copied, *cache.signer(b.private_key));
  EXPECT_EQ(suite.sign_with_label(**copied, "label", message), suite.sign_with_label(b.private_key, "label", message).value());
}

}  // namespace
}  // namespace rfc9420
