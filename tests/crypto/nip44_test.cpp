/*
 * Checks NIP-44 encryption from key agreement to finished payload. The first fixture reads the
 * published vectors once and replays them, valid and invalid; the second uses keys from a seeded
 * environment for sizes, forgeries and the order of checks. Encryption returns base64 text while
 * decryption takes raw bytes, so the tests decode in between as a caller would. Many cases compare
 * the exact error, because which check fires first is part of what is being tested.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include <fmt/format.h>

#include "base/fake_env.h"
#include "crypto/chacha20.h"
#include "crypto/nip44.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

// The secret must lie in the curve's valid range. InvalidConversationKeys holds secrets that do
// not, so it builds its pairs itself.
NostrKeypair keypair(const std::string& secret_hex) {
  auto pair = Secp256k1KeyPair::from_secret(unhex(secret_hex));
  EXPECT_TRUE(pair) << secret_hex;
  return NostrKeypair(std::move(*pair));
}

Secret32 secret32(const std::string& hex_text) {
  auto s = Secret32::from_bytes(unhex(hex_text));
  EXPECT_TRUE(s);
  // The default value only lets the test continue after the failure recorded above.
  return s ? *s : Secret32{};
}

std::array<std::uint8_t, 32> nonce32(const std::string& hex_text) {
  std::array<std::uint8_t, 32> n{};
  base::Bytes b = unhex(hex_text);
  EXPECT_EQ(b.size(), 32u);
  // The copy stops at the shorter length, so a nonce of the wrong size is reported without running
  // past the array, and unfilled bytes stay zero.
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), n.begin());
  return n;
}

class Nip44Vectors : public ::testing::Test {
 protected:
  // The file is parsed once for the whole suite, because SetUp would parse it again before every
  // test.
  static void SetUpTestSuite() { v2 = new nlohmann::json(testing::read_vector_json("nip44/nip44.vectors.json").at("v2")); }
  static void TearDownTestSuite() { delete v2; }
  static const nlohmann::json& valid(const char* name) { return v2->at("valid").at(name); }
  static const nlohmann::json& invalid(const char* name) { return v2->at("invalid").at(name); }
  // Owned by the suite and valid only between SetUpTestSuite and TearDownTestSuite; valid() and
  // invalid() hand out references into it.
  static nlohmann::json* v2;
};
nlohmann::json* Nip44Vectors::v2 = nullptr;

TEST_F(Nip44Vectors, ConversationKeys) {
  for (const auto& c : valid("get_conversation_key")) {
    auto own = keypair(c.at("sec1"));
    auto key = nip44_conversation_key(own, unhex(c.at("pub2").get<std::string>()));
    ASSERT_TRUE(key) << c.at("pub2");
    EXPECT_EQ(base::to_hex(*key), c.at("conversation_key").get<std::string>());
  }
}

TEST_F(Nip44Vectors, MessageKeys) {
  const auto& mk = valid("get_message_keys");
  // One conversation key serves all the nonces: the three message keys depend on both, so a new
  // nonce is enough to change them all.
  Secret32 ck = secret32(mk.at("conversation_key"));
  for (const auto& k : mk.at("keys")) {
    auto keys = nip44_message_keys(ck, nonce32(k.at("nonce")));
    EXPECT_EQ(base::to_hex(keys.chacha_key), k.at("chacha_key").get<std::string>());
    EXPECT_EQ(base::to_hex(keys.chacha_nonce), k.at("chacha_nonce").get<std::string>());
    EXPECT_EQ(base::to_hex(keys.hmac_key), k.at("hmac_key").get<std::string>());
  }
}

TEST_F(Nip44Vectors, PaddedLengths) {
  for (const auto& c : valid("calc_padded_len")) {
    // Each entry is a pair, the plaintext length followed by the expected padded length.
    EXPECT_EQ(nip44_padded_length(c.at(0).get<std::size_t>()), c.at(1).get<std::size_t>()) << c.at(0);
  }
}

TEST_F(Nip44Vectors, EncryptAndDecrypt) {
  for (const auto& c : valid("encrypt_decrypt")) {
    auto one = keypair(c.at("sec1"));
    auto two = keypair(c.at("sec2"));
    auto ck = nip44_conversation_key(one, two.public_key().view());
    ASSERT_TRUE(ck);
    EXPECT_EQ(base::to_hex(*ck), c.at("conversation_key").get<std::string>());
    const std::string plaintext = c.at("plaintext");
    // The file's nonce makes the payload reproducible, so the whole base64 text can be compared.
    auto payload = nip44_encrypt_with_nonce(base::as_bytes(plaintext), *ck, nonce32(c.at("nonce")));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, c.at("payload").get<std::string>());

    auto decoded = base::base64_decode(*payload);
    ASSERT_TRUE(decoded);
    // Opened with the second party's secret and the first party's public key, the reverse of the
    // encrypting side, so both directions of the agreement are covered.
    auto opened = nip44_decrypt(two, one.public_key_hex(), *decoded);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(base::as_chars(*opened), plaintext);
  }
}

TEST_F(Nip44Vectors, LongMessages) {
  for (const auto& c : valid("encrypt_decrypt_long_msg")) {
    std::string plaintext;
    const std::string pattern = c.at("pattern");
    for (int i = 0, n = c.at("repeat").get<int>(); i < n; ++i) plaintext += pattern;
    // The file gives digests of these long texts. Checking the plaintext first separates a mistake
    // in building it from one in encrypting it.
    EXPECT_EQ(hex(sha256(base::as_bytes(plaintext))), c.at("plaintext_sha256").get<std::string>());
    Secret32 ck = secret32(c.at("conversation_key"));
    auto payload = nip44_encrypt_with_nonce(base::as_bytes(plaintext), ck, nonce32(c.at("nonce")));
    ASSERT_TRUE(payload);
    EXPECT_EQ(hex(sha256(base::as_bytes(*payload))), c.at("payload_sha256").get<std::string>());
    auto opened = nip44_decrypt_with_key(ck, *base::base64_decode(*payload));
    ASSERT_TRUE(opened);
    EXPECT_EQ(base::as_chars(*opened), plaintext);
  }
}

// The vector file lists 65,536 and 100,000 bytes as too long for standard
// NIP-44; this implementation accepts plaintexts of up to 1 MiB with the
// long prefix, so only 0 and 10,000,000 are refused here.
TEST_F(Nip44Vectors, PlaintextLengths) {
  Secret32 ck = secret32(std::string(64, '1'));
  for (const auto& c : invalid("encrypt_msg_lengths")) {
    const std::size_t length = c.get<std::size_t>();
    auto payload = nip44_encrypt(base::Bytes(length, 'a'), ck, kestrane::testing::system_random());
    if (length == 0) {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().display(), "Crypto error: NIP-44: plaintext must be at least 1 byte");
    } else if (length > kNip44MaxPlaintext) {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error(), NostrError::too_large(length, kNip44MaxPlaintext));
    } else {
      ASSERT_TRUE(payload) << length;
      // Only the length is compared, which shows that the padding was removed again in full.
      EXPECT_EQ(nip44_decrypt_with_key(ck, *base::base64_decode(*payload))->size(), length);
    }
  }
}

TEST_F(Nip44Vectors, InvalidConversationKeys) {
  for (const auto& c : invalid("get_conversation_key")) {
    SCOPED_TRACE(c.at("note").get<std::string>());
    auto own = Secp256k1KeyPair::from_secret(unhex(c.at("sec1").get<std::string>()));
    if (!own) continue;  // the secret itself is out of range
    auto key = nip44_conversation_key(NostrKeypair(*own), unhex(c.at("pub2").get<std::string>()));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().display(), "Crypto error: NIP-44: peer public key is not a valid curve point");
  }
}

TEST_F(Nip44Vectors, InvalidPayloads) {
  for (const auto& c : invalid("decrypt")) {
    const std::string note = c.at("note");
    SCOPED_TRACE(note);
    auto decoded = base::base64_decode(c.at("payload").get<std::string>());
    if (!decoded) {
      // Refused by the caller's base64 step ("#" marks a future non-base64 version).
      EXPECT_TRUE(note.find("base64") != std::string::npos || note.find("unknown encryption version") == 0);
      continue;
    }
    auto opened = nip44_decrypt_with_key(secret32(c.at("conversation_key")), *decoded);
    ASSERT_FALSE(opened);
    const std::string& text = opened.error().text();
    // Notes are sorted by how they begin, and each group has its own expected error. A note of an
    // unknown kind reaches the last branch and fails, so a new case in the file cannot pass
    // unnoticed.
    if (note.find("invalid MAC") == 0) {
      EXPECT_EQ(text, "NIP-44: MAC mismatch");
    } else if (note.find("invalid padding") == 0) {
      // A zero 2-byte prefix is the long form here, and one of these cases
      // then announces far more than 1 MiB.
      EXPECT_TRUE(text == "NIP-44: invalid padding" || opened.error().kind() == NostrError::Kind::MessageTooLarge)
          << opened.error().display();
    } else if (note.find("invalid payload length") == 0) {
      EXPECT_EQ(text, fmt::format("NIP-44: payload too short: {} bytes", decoded->size()));
    } else if (note.find("unknown encryption version") == 0) {
      // The version is the first decoded byte, and the message must report the value that was
      // found.
      EXPECT_EQ(text, fmt::format("NIP-44: unsupported version {}", (*decoded)[0]));
    } else {
      ADD_FAILURE() << "unclassified case";
    }
  }
}

class Nip44 : public ::testing::Test {
 protected:
  Nip44() : env(0, 9), alice(*generate_nostr_keypair(env)), bob(*generate_nostr_keypair(env)) {}
  // Computed from alice's side; bob's side gives the same key, as the first test below shows.
  Secret32 key() const { return *nip44_conversation_key(alice, bob.public_key().view()); }
  // Must stay declared before the key pairs. Members are initialised in declaration order, and
  // both pairs draw their randomness from env, alice first.
  base::FakeEnv env;
  NostrKeypair alice, bob;
};

TEST_F(Nip44, BothDirectionsShareTheKeyAndNoncesAreFresh) {
  auto ab = nip44_conversation_key(alice, bob.public_key().view());
  auto ba = nip44_conversation_key(bob, alice.public_key().view());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(base::to_hex(*ab), base::to_hex(*ba));
  // Same text and key twice: only the nonce drawn from env can make the payloads differ.
  auto p1 = nip44_encrypt(base::as_bytes("same"), *ab, env);
  auto p2 = nip44_encrypt(base::as_bytes("same"), *ab, env);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(*p1, *p2);
  auto opened = nip44_decrypt(bob, alice.public_key_hex(), *base::base64_decode(*p1));
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::as_chars(*opened), "same");
}

TEST_F(Nip44, PayloadSizesAndPrefixes) {
  // Below 65,536 bytes the prefix takes 2 bytes, from there on 6. So 33 bytes pad to 64 and give
  // 66, 65,535 pad to 65,536 and give 65,538, and 65,536 keep their size and give 65,542.
  struct Case {
    std::size_t plaintext, padded_body;  // body = prefix + padded length
  } cases[] = {{1, 34}, {32, 34}, {33, 66}, {257, 322}, {65'535, 65'538}, {65'536, 65'542}, {kNip44MaxPlaintext, 1'048'582}};
  Secret32 ck = key();
  for (const auto& c : cases) {
    auto payload = nip44_encrypt(base::Bytes(c.plaintext, 'x'), ck, env);
    ASSERT_TRUE(payload) << c.plaintext;
    auto bytes = base::base64_decode(*payload);
    ASSERT_TRUE(bytes);
    // Version byte, 32-byte nonce, body and 32-byte MAC. One byte of plaintext gives 1 + 32 + 34 +
    // 32 = 99, the smallest payload, which is 132 characters in base64.
    EXPECT_EQ(bytes->size(), 1 + 32 + c.padded_body + 32) << c.plaintext;
    if (c.plaintext == 1) {
      EXPECT_EQ(payload->size(), 132u);
    }
    auto opened = nip44_decrypt_with_key(ck, *bytes);
    ASSERT_TRUE(opened) << c.plaintext;
    EXPECT_EQ(opened->size(), c.plaintext);
  }
  auto over = nip44_encrypt(base::Bytes(kNip44MaxPlaintext + 1, 'x'), ck, env);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Message too large: 1048577 bytes exceeds limit of 1048576 bytes");
}

// Builds a payload with a chosen padded body, correctly MACed, to reach the
// checks behind the MAC.
base::Bytes forge(const Secret32& ck, base::ByteView body) {
  std::array<std::uint8_t, 32> nonce{};
  nonce[0] = 7;
  // The same derivation the decrypting side will make from this nonce, so the forged payload
  // passes its MAC check.
  auto keys = nip44_message_keys(ck, nonce);
  base::Bytes ct(body.begin(), body.end());
  // Encrypts in place, from block counter 0.
  EXPECT_TRUE(chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, ct, ct));
  base::Bytes payload{kNip44Version};
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), ct.begin(), ct.end());
  // The MAC covers the nonce and the ciphertext, so it can only be made after the encryption.
  auto mac = nip44_mac(keys.hmac_key, nonce, ct);
  payload.insert(payload.end(), mac.begin(), mac.end());
  return payload;
}

TEST_F(Nip44, LongPrefixMustBeCanonicalAndWithinTheLimit) {
  Secret32 ck = key();
  // A 6-byte prefix announcing 100 bytes: good MAC, refused as padding.
  base::Bytes body(6 + nip44_padded_length(100), 0);
  body[5] = 100;
  auto r = nip44_decrypt_with_key(ck, forge(ck, body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "NIP-44: invalid padding");
  // One announcing more than 1 MiB: too large, before any size check.
  base::Bytes big(6 + 64, 0);
  big[2] = 0x00;
  // Bytes 2 to 5 read 00 10 00 01, which is 0x100001. The body is far shorter than announced, yet
  // the error must be about the limit and not the padding.
  big[3] = 0x10;
  big[5] = 0x01;  // 1,048,577
  auto t = nip44_decrypt_with_key(ck, forge(ck, big));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), NostrError::too_large(1'048'577, kNip44MaxPlaintext));
}

TEST_F(Nip44, AnyBitFlipIsAMacMismatch) {
  Secret32 ck = key();
  auto payload = base::base64_decode(*nip44_encrypt(base::as_bytes("hello"), ck, env));
  ASSERT_TRUE(payload);
  // Starts at 1 because a changed version byte gives a different error. Steps of 7 through the 99
  // bytes still land in the nonce, the ciphertext and the MAC.
  for (std::size_t i = 1; i < payload->size(); i += 7) {
    base::Bytes bad = *payload;
    bad[i] ^= 0x04;
    auto r = nip44_decrypt_with_key(ck, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().display(), "Crypto error: NIP-44: MAC mismatch") << i;
  }
}

TEST_F(Nip44, DecryptChecksInOrder) {
  // One byte below the smallest payload. Filled with 2, it has a valid version byte, so its length
  // is what gets refused.
  base::Bytes short_payload(98, 2);
  // Each row gets past the check that stopped the row before it: hex digits, digit count, key
  // length, curve point, payload length, version, and last the MAC. Where a payload has several
  // faults, the earliest check decides the error, so moving one changes what callers see.
  struct Case {
    std::string sender;
    base::Bytes payload;
    std::string error;
  } cases[] = {
      {"zz", short_payload, "Crypto error: Invalid sender pubkey: Invalid hex digit"},
      {"abc", short_payload, "Crypto error: Invalid sender pubkey: Odd number of digits"},
      {std::string(62, 'a'), short_payload, "Crypto error: NIP-44: peer public key must be 32 bytes"},
      {std::string(64, '0'), short_payload, "Crypto error: NIP-44: peer public key is not a valid curve point"},
      {alice.public_key_hex(), short_payload, "Crypto error: NIP-44: payload too short: 98 bytes"},
      {alice.public_key_hex(), base::Bytes(99, 1), "Crypto error: NIP-44: unsupported version 1"},
      {alice.public_key_hex(), base::Bytes(99, 2), "Crypto error: NIP-44: MAC mismatch"},
  };
  for (const auto& c : cases) {
    auto r = nip44_decrypt(bob, c.sender, c.payload);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

}  // namespace
}  // namespace kestrane::crypto
