/*
 * Checks secp256k1 key import, BIP-340 signatures and the x-only shared secret. The main test
 * walks a CSV file: a row with a secret key is signed and compared byte for byte, and a row whose
 * public key can be imported is also verified against its expected result. The remaining tests
 * cover the limits of valid keys, agreement between both sides of a key exchange, and how
 * signatures depend on message and aux randomness.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "base/fake_env.h"
#include "crypto/constant_time.h"
#include "crypto/secp256k1.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

// Signatures and keys are compared as text, so the file's hex is brought to the lower case that
// hex() writes.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at every comma and knows no quoting, so a comment holding commas spreads over extra
// fields. Empty fields are kept, which the fixed column numbers rely on: "5,,ab" gives "5", "" and
// "ab". Carriage returns are dropped because the file is read in binary mode.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else if (c != '\r') {
      out.back() += c;
    }
  }
  return out;
}

// The vector file's rows 0 to 4 carry the answers of the early-2020 draft of
// BIP-340 (R with a square y, tags "BIP340/..."), which no peer speaks; the
// final BIP-340, as relays and clients verify it, gives these signatures for
// the same keys, aux randomness and messages (they are the final BIP's own
// test vectors 0 to 4). Every other row means the same under both.
const std::map<std::string, std::string> kFinalBip340Signatures = {
    {"0", "e907831f80848d1069a5371b402410364bdf1c5f8307b0084c55f1ce2dca821525f66a4a85ea8b71e482a74f382d2ce5ebeee8fdb2172f4"
          "77df4900d310536c0"},
    {"1", "6896bd60eeae296db48a229ff71dfe071bde413e6d43f917dc8dcf8c78de33418906d11ac976abccb20b091292bff4ea897efcb639ea871"
          "cfa95f6de339e4b0a"},
    {"2", "5831aaeed7b44bb74e5eab94ba9d4294c49bcf2a60728d8b4c200f50dd313c1bab745879a5ad954a72c45a91c3a51d3c7adea98d82f8481"
          "e0e1e03674a6f3fb7"},
    {"3", "7eb0509757e246f19449885651611cb965ecc1a187dd51b64fda1edc9637d5ec97582b9cb13db3933705b32ba982af5af25fd78881ebb32"
          "771fc5922efc66ea3"},
    {"4", "00000000000000000000003b78ce563f89a0ed9414f5aa28ad0d96d6795f9c6376afb1548af603b3eb45c9f8207dee1060cb71c04e80f59"
          "3060b07d28308d7f4"},
};

TEST(Bip340, VectorFile) {
  std::istringstream in(testing::read_vector_text("bip340/test-vectors.csv"));
  std::string line;
  std::getline(in, line);  // header
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto f = split_csv_line(line);
    // Fields 0 to 6 are row number, secret key, public key, aux randomness, message, signature and
    // result. The comment in field 7 may be absent.
    ASSERT_GE(f.size(), 7u) << line;
    ++rows;
    SCOPED_TRACE("row " + f[0] + " " + (f.size() > 7 ? f[7] : ""));
    const std::string& secret = f[1];
    const std::string pub = lower(f[2]);
    base::Bytes message = unhex(f[4]);
    const bool expected = f[6] == "TRUE";
    std::string signature_hex = lower(f[5]);
    if (auto final_sig = kFinalBip340Signatures.find(f[0]); final_sig != kFinalBip340Signatures.end()) {
      // Where the file's signature differs from the final one, it must fail to verify. If the two
      // are equal there is nothing to refuse.
      if (final_sig->second != signature_hex) {
        auto key = XOnlyPublicKey::from_bytes(unhex(pub));
        ASSERT_TRUE(key);
        EXPECT_FALSE(bip340_verify(*key, message, unhex(signature_hex))) << "a draft signature verified";
      }
      // From here on, signing and verification both use the final signature.
      signature_hex = final_sig->second;
    }

    // Rows without a secret key only test verification.
    if (!secret.empty()) {
      auto pair = Secp256k1KeyPair::from_secret(unhex(secret));
      ASSERT_TRUE(pair);
      EXPECT_EQ(hex(pair->public_key().bytes()), pub);
      base::Bytes aux = unhex(f[3]);
      // Must come before the span below: a span of fixed size 32 over a shorter buffer is
      // undefined behaviour.
      ASSERT_EQ(aux.size(), 32u);
      auto sig = pair->sign(message, std::span<const std::uint8_t, 32>(aux.data(), 32));
      ASSERT_TRUE(sig);
      EXPECT_EQ(hex(*sig), signature_hex);
    }
    auto key = XOnlyPublicKey::from_bytes(unhex(pub));
    // An invalid public key is already refused on import, so there is nothing to verify with. That
    // is right only for a row expected to fail.
    if (!key) {
      EXPECT_FALSE(expected) << "a valid row's key was refused";
      continue;
    }
    EXPECT_EQ(bip340_verify(*key, message, unhex(signature_hex)), expected);
  }
  // Without this, a file with no rows would pass with nothing checked.
  EXPECT_GE(rows, 15);
}

TEST(Secp256k1, SecretKeyRange) {
  // A secret key is a number from 1 to n - 1, where n is the order of the group. The rows sit on
  // both sides of each limit: n - 1 ends in 40 and n in 41.
  struct Case {
    const char* what;
    std::string secret;
    bool valid;
  } cases[] = {
      {"zero", std::string(64, '0'), false},
      {"one", std::string(63, '0') + "1", true},
      {"n - 1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},
      {"n", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},
      {"all ones", std::string(64, 'f'), false},
  };
  for (const auto& c : cases) {
    auto pair = Secp256k1KeyPair::from_secret(unhex(c.secret));
    EXPECT_EQ(pair.has_value(), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_EQ(pair.error().kind(), CryptoErrorKind::InvalidKey) << c.what;
    }
  }
  // A wrong length has an error kind of its own, apart from a value out of range.
  EXPECT_EQ(Secp256k1KeyPair::from_secret(base::Bytes(31, 1)).error().kind(), CryptoErrorKind::InvalidLength);
}

TEST(Secp256k1, XOnlyImportRefusesNonPoints) {
  // x = 0 and x = 5 have no point; x at or above p is not a field element.
  for (const char* x : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0000000000000000000000000000000000000000000000000000000000000005",
                        "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"}) {
    auto key = XOnlyPublicKey::from_bytes(unhex(x));
    ASSERT_FALSE(key) << x;
    EXPECT_EQ(key.error().kind(), CryptoErrorKind::InvalidKey);
  }
  // These 33 bytes begin with 0x02 as a compressed point does, but only the bare 32-byte x is
  // taken.
  EXPECT_EQ(XOnlyPublicKey::from_bytes(base::Bytes(33, 2)).error().kind(), CryptoErrorKind::InvalidLength);
}

TEST(Secp256k1, EcdhAgreesBothWaysAndIsTheUnhashedX) {
  base::FakeEnv env;
  auto a = Secp256k1KeyPair::generate(env);
  auto b = Secp256k1KeyPair::generate(env);
  ASSERT_TRUE(a && b);
  // Both sides reach the same point, a times B and b times A. Leaving out the sign of y does no
  // harm, as a point and its negative share their x.
  auto ab = secp256k1_ecdh_x(*a, b->public_key());
  auto ba = secp256k1_ecdh_x(*b, a->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(constant_time_equal(*ab, *ba));

  // 1 * P is P itself, so the shared x with secret 1 is the peer's own x.
  auto one = Secp256k1KeyPair::from_secret(unhex(std::string(63, '0') + "1"));
  ASSERT_TRUE(one);
  auto x = secp256k1_ecdh_x(*one, b->public_key());
  ASSERT_TRUE(x);
  EXPECT_EQ(base::to_hex(*x), hex(b->public_key().bytes()));
}

TEST(Bip340, SignaturesDependOnAuxAndVerifyOnlyTheirMessage) {
  auto pair = Secp256k1KeyPair::generate(kestrane::testing::system_random());
  ASSERT_TRUE(pair);
  std::array<std::uint8_t, 32> zero{}, other{};
  // A single changed bit in the aux randomness has to give another signature.
  other[0] = 1;
  base::Bytes msg(32, 7);
  auto s1 = pair->sign(msg, zero);
  auto s2 = pair->sign(msg, zero);
  auto s3 = pair->sign(msg, other);
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(*s1, *s2);
  EXPECT_NE(*s1, *s3);
  // Verification takes no aux randomness, so a signature made with any value of it must pass. This
  // has to run before the message is changed below.
  EXPECT_TRUE(bip340_verify(pair->public_key(), msg, *s3));
  // Turns the first byte from 7 into 6, so the signature now belongs to a different message.
  msg[0] ^= 1;
  EXPECT_FALSE(bip340_verify(pair->public_key(), msg, *s1));
  EXPECT_FALSE(bip340_verify(pair->public_key(), msg, base::ByteView(*s1).first(63)));
}

}  // namespace
}  // namespace kestrane::crypto
