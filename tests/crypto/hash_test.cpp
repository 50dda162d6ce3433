/*
 * Checks SHA-256, MD5, HMAC-SHA-256 and HKDF against fixed digests and published vectors. The
 * SHA-256 and HMAC objects are also fed in pieces and reused after finishing, and must agree with
 * the one-shot results. HKDF runs in two steps, where extract turns salt and input into a key and
 * expand stretches that key to the wanted length.
 */
#include <gtest/gtest.h>

#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "test_util.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

TEST(Sha256, KnownDigestsAndStreamingAgree) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(base::as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256 h;
  h.update(base::as_bytes("a")).update(base::as_bytes("bc"));
  Sha256 forked = h;  // a copy continues independently
  EXPECT_EQ(hex(h.finish()), hex(sha256(base::as_bytes("abc"))));
  // h has already been finished, so a right digest here shows that the two objects share no state.
  forked.update(base::as_bytes("d"));
  EXPECT_EQ(forked.finish(), sha256(base::as_bytes("abcd")));
  // After finish the object starts afresh.
  EXPECT_EQ(h.update(base::as_bytes("abc")).finish(), sha256(base::as_bytes("abc")));
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(hex(md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5(base::as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

// RFC 4231 cases 1, 2 and 6 (short key, short key and data, key longer than a block).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    base::Bytes key;
    std::string data;
    std::string mac;
  } cases[] = {
      {base::Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {base::to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {base::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, base::as_bytes(c.data))), c.mac);
    HmacSha256 mac(c.key);
    // Each message is split after 3 bytes, so a new case needs at least that many.
    mac.update(base::as_bytes(c.data).first(3)).update(base::as_bytes(c.data).subspan(3));
    EXPECT_EQ(hex(mac.finish()), c.mac);
    // The same object serves the next message under its key.
    EXPECT_EQ(hex(mac.update(base::as_bytes(c.data)).finish()), c.mac);
  }
}

// RFC 5869 cases 1 and 3 (the latter with empty salt and info).
TEST(Hkdf, Rfc5869) {
  base::Bytes ikm(22, 0x0b);
  auto prk = hkdf_extract(unhex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take one full 32-byte HMAC output and 10 bytes of a second, so block chaining is
  // covered.
  auto okm = hkdf_expand(prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  // The single call does extract and expand together.
  auto okm3 = hkdf({}, ikm, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(hex(*okm3), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_EQ(hex(hkdf_extract({}, ikm)), hex(hkdf_extract(base::Bytes(32, 0), ikm)));
}

TEST(Hkdf, OutputLengthLimit) {
  // The key's value does not matter here, as only lengths and error kinds are checked.
  Secret32 prk;
  auto max = hkdf_expand(prk, {}, kHkdfMaxOutput);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), kHkdfMaxOutput);
  // HKDF numbers its blocks with one byte, so SHA-256 output ends at 255 * 32 = 8160 bytes.
  auto over = hkdf_expand(prk, {}, kHkdfMaxOutput + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), CryptoErrorKind::LimitExceeded);
  // Asking for nothing succeeds with an empty result and is not an error.
  auto none = hkdf_expand(prk, {}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestrane::crypto
