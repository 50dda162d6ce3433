/*
 * Pins derived keys to known public keys and checks which inputs decide a key. Derivation depends
 * on its material alone, so repeated calls must agree, whereas generated keys depend on the random
 * source passed in. The counting helpers supply fixed material, so the expected hex strings hold
 * only while their byte pattern stays the same.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "crypto/nostr_keys.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

// Bytes 0, 1, 2 and so on; counting(16) ends in 0x0f. Past 255 the cast would wrap to 0.
base::Bytes counting(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

base::AddressBytes counting_address() {
  base::AddressBytes a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  return a;
}

// Known answers computed independently from the construction
// (PRK = HMAC(32 zero bytes, ikm), candidate = HMAC(PRK, label || c || 0x01)).
TEST(NostrKeys, Derivations) {
  struct Case {
    const char* what;
    std::expected<NostrKeypair, NostrError> pair;
    std::string public_key;
  } cases[] = {
      {"signing, 32-byte secret", derive_nostr_signing_key(counting(32)),
       "32ea58a6f5c1bc9645eefdfc401216a89e8d7f8477d9566bdc695be033ffe2a3"},
      {"signing, 16-byte secret", derive_nostr_signing_key(counting(16)),
       "4cbbff458840f0d118be24528b402b39eef4748da3088a336ee874c47cf2d3a4"},
      {"record seal", derive_record_seal_key(counting_address()),
       "36e3eca9807cc4ec6dce5b35da391abc1b4506b7240633a97a83b7aeb126a015"},
      {"discovery seal", derive_discovery_seal_key("alice"),
       "8248ff35c076149edabdfd4a174e673b3a31ba662f5079da7451cd332e6c23ef"},
      {"discovery seal, empty username", derive_discovery_seal_key(""),
       "5e36b51cfc160ae9f899375077be469426a729523d1a2117dd6bb7c2a5232af2"},
  };
  for (const auto& c : cases) {
    // The pairs were derived while the table was built, so a failure first shows here and must
    // stop the test before the pair is dereferenced.
    ASSERT_TRUE(c.pair) << c.what;
    EXPECT_EQ(c.pair->public_key_hex(), c.public_key) << c.what;
    EXPECT_EQ(base::to_hex(c.pair->public_key().view()), c.public_key) << c.what;
  }
}

TEST(NostrKeys, InstallSecretTooShort) {
  // One byte below the minimum; the table above covers exactly 16 bytes, which is accepted.
  auto r = derive_nostr_signing_key(counting(15));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Crypto error: Install secret too short: 15 bytes (minimum 16)");
}

TEST(NostrKeys, SameMaterialSameKeyLabelsSeparate) {
  auto a = derive_nostr_signing_key(base::to_bytes("kst1qyqqzqsrqszsvpcgpy9qkrqdpc83qygjzvfv7kwp"));
  auto b = derive_nostr_signing_key(base::to_bytes("kst1qyqqzqsrqszsvpcgpy9qkrqdpc83qygjzvfv7kwp"));
  auto seal = derive_record_seal_key(counting_address());  // same bytes as material, other label
  ASSERT_TRUE(a && b && seal);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_NE(a->public_key(), seal->public_key());
}

TEST(NostrKeys, FreshKeyPairsDiffer) {
  auto a = generate_nostr_keypair(kestrane::testing::system_random());
  auto b = generate_nostr_keypair(kestrane::testing::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  // Two environments built from the same arguments must lead to the same key pair, which shows
  // that the randomness comes from the environment passed in.
  base::FakeEnv e1(0, 3), e2(0, 3);
  EXPECT_EQ(generate_nostr_keypair(e1)->public_key(), generate_nostr_keypair(e2)->public_key());
  auto secret = generate_nostr_signing_secret(kestrane::testing::system_random());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), kNostrInstallSecretSize);
}

}  // namespace
}  // namespace kestrane::crypto
