/*
 * Checks the text and byte codecs of the base library: Base64, variable-length integers, UUIDs,
 * timestamps, SipHash and Unicode text. Most tests walk a table whose rows pair an input with its
 * exact expected output or refusal, and the round-trip tests feed the encoder's result back to the
 * decoder. Refusal texts are compared word for word, so rewording an error breaks a test here.
 * Within the loops, ASSERT stops the test before a missing result is dereferenced, while EXPECT
 * lets the remaining rows run. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "base/rfc3339.h"
#include "base/siphash.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "base/varint.h"

namespace kestrane::base {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto d = base64_decode(encoded);
    ASSERT_TRUE(d) << encoded;
    EXPECT_EQ(as_chars(*d), plain);
  }
  // The table's C strings cannot hold a zero byte, so one buffer with each byte value once covers
  // the rest. Its 256 bytes are 85 full groups and one byte over, so it also ends in padding.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

// Every input length gives exactly four characters a started group, and a
// text written after the encoding starts right where it ends.
TEST(Base64, EncodingIsExactlyAsLongAsItsGroups) {
  for (std::size_t n = 0; n <= 100; ++n) {
    Bytes in(n);
    // 73 is odd, so the values do not repeat within 256 bytes, and a swapped or repeated byte
    // shows up in the comparison.
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 73 + 5);
    const std::string encoded = base64_encode(in);
    // The division comes first and rounds up to whole groups: n = 4 gives 6 / 3 = 2 groups and 8
    // characters, and n = 0 gives none.
    ASSERT_EQ(encoded.size(), (n + 2) / 3 * 4) << n;
    const std::string joined = "head:" + encoded + ":tail";
    EXPECT_EQ(joined.substr(5, encoded.size()), encoded) << n;
    EXPECT_EQ(joined.substr(5 + encoded.size()), ":tail") << n;
    EXPECT_EQ(base64_decode(encoded).value(), in) << n;
  }
}

// Bytes given in parts, split anywhere (empty parts too), encode as the
// whole does, exactly into the room base64_length gives them.
TEST(Base64, PartsWrittenInPlaceEqualTheWhole) {
  for (std::size_t n = 0; n <= 12; ++n) {
    Bytes in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 91 + 3);
    const std::string whole = base64_encode(in);
    // With a <= b the three parts cover the input in order. a = 0, a == b and b = n make the
    // first, middle and last part empty; n = 4 with a = 1 and b = 2 splits inside a three-byte
    // group, so the writer must carry bytes from one feed to the next.
    for (std::size_t a = 0; a <= n; ++a) {
      for (std::size_t b = a; b <= n; ++b) {
        // The one character past base64_length is a guard: a writer that ran over its room would
        // replace the '#', and the comparison with whole + "#" would fail.
        std::string out(base64_length(n) + 1, '#');
        Base64Writer w(out.data());
        w.feed(ByteView(in).subspan(0, a));
        w.feed(ByteView(in).subspan(a, b - a));
        w.feed(ByteView(in).subspan(b));
        EXPECT_EQ(w.finish(), out.data() + base64_length(n)) << n << " " << a << " " << b;
        EXPECT_EQ(out, whole + "#") << n << " " << a << " " << b;
      }
    }
  }
}

// The rows also fix which error wins. "Zm9v\n" and "Zm9vY" both have five characters, but the
// first reports its bad symbol and only the second its length. A last symbol must leave its unused
// bits zero: 'h' stands for 33, binary 100001, and its low four bits are not all zero, so "Zh=="
// is refused where "Zg==" is read. The URL-safe '-' is not in the alphabet.
TEST(Base64, StrictRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
  };
  for (auto [text, error] : cases) {
    auto d = base64_decode(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().display(), error) << text;
  }
}

// LEB128 writes seven bits a byte, lowest first, with the high bit set on all but the last. 300 is
// 2 * 128 + 44, so it gives 0x2c with the high bit, ac, and then 02.
TEST(Varint, Leb128AndZigzag) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {UINT64_MAX, "ffffffffffffffffff01"}};
  for (auto [v, hex] : cases) {
    Bytes out;
    write_uvarint(out, v);
    EXPECT_EQ(to_hex(out), hex);
    std::size_t pos = 0;
    EXPECT_EQ(read_uvarint(out, pos).value(), v);
    // The reader moves pos past what it used; stopping short or going beyond would misplace the
    // next field in a stream.
    EXPECT_EQ(pos, out.size());
  }
  // Zigzag sends s >= 0 to 2s and s < 0 to -2s - 1, so small negative numbers stay short: -2
  // becomes 3. The two extremes show that neither direction loses a bit at the ends of the range.
  const std::pair<std::int64_t, std::uint64_t> zz[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4},
                                                       {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (auto [s, u] : zz) {
    EXPECT_EQ(zigzag_encode(s), u);
    EXPECT_EQ(zigzag_decode(u), s);
  }
}

TEST(Varint, ReaderLimits) {
  struct Case {
    const char* hex;
    // The width of the integer being read, which limits the last byte. At 16 bits the third byte
    // has room for two bits: 03 gives 3 << 14 = 49152, while 04 would be 65536 and is refused. At
    // 64 bits the tenth byte may hold only bit 63.
    unsigned bits;
    std::optional<std::uint64_t> value;
    // Compared only when value is empty; rows that succeed leave it at its default. A longer form
    // than needed, such as 8000 for zero, counts as success.
    VarintError error;
  };
  const Case cases[] = {
      {"8000", 64, 0, {}},
      {"ffffffffffffffffff02", 64, std::nullopt, VarintError::Unterminated},
      {"ffffffffffffffffff81", 64, std::nullopt, VarintError::Unterminated},
      {"80", 64, std::nullopt, VarintError::EndOfInput},
      {"", 64, std::nullopt, VarintError::EndOfInput},
      {"ffff03", 16, 65535, {}},
      {"808003", 16, 49152, {}},
      {"808004", 16, std::nullopt, VarintError::Unterminated},
  };
  for (const auto& c : cases) {
    Bytes in = from_hex(c.hex).value();
    std::size_t pos = 0;
    auto v = read_uvarint(in, pos, c.bits);
    if (c.value) {
      ASSERT_TRUE(v) << c.hex;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.hex;
      EXPECT_EQ(v.error(), c.error) << c.hex;
    }
  }
}

TEST(Uuid, TextForms) {
  const char* canonical = "00112233-4455-6677-8899-aabbccddeeff";
  const char* forms[] = {
      "00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
      "00112233445566778899aabbccddeeff",     "{00112233-4455-6677-8899-aabbccddeeff}",
      "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f << ": " << u.error();
    // Whatever form was read, the text written is lowercase and hyphenated, without braces or
    // prefix.
    EXPECT_EQ(u->to_string(), canonical);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

// Each byte value at each place comes out as its two lowercase digits, in
// the 8-4-4-4-12 layout, and reads back.
TEST(Uuid, EveryByteAtEveryPlaceWritesItsDigits) {
  for (std::size_t at = 0; at < 16; ++at) {
    for (int v = 0; v < 256; ++v) {
      Uuid::Bytes16 b{};
      b[at] = static_cast<std::uint8_t>(v);
      // Marks the mirrored byte so that a reversed byte order cannot pass. 15 - at never equals
      // at, so the byte under test keeps its value v.
      b[15 - at] |= 0x5a;
      const Uuid u(b);
      std::string expected;
      for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) expected += '-';
        expected += "0123456789abcdef"[b[i] >> 4];
        expected += "0123456789abcdef"[b[i] & 0xF];
      }
      ASSERT_EQ(u.to_string(), expected) << at << " " << v;
      ASSERT_EQ(Uuid::parse(expected).value(), u) << expected;
    }
  }
}

TEST(Uuid, RefusalReasons) {
  // A bad character is reported before a wrong group count, and the count before a group's length.
  // Positions count characters from 1 and include an opening brace, so the same 'g' is at 10 bare
  // and at 11 in braces. Bare text without hyphens is judged by its length of 32, but braces or
  // the urn prefix require the five groups. The literal with \xa9 is cut in two because the hex
  // escape would otherwise take in the "ef" after it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"0011223344556677889aabbccddeeff", "invalid length: expected length 32 for simple format, found 31"},
      {"00112233-g455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 10"},
      {"{00112233-g455-6677-8899-aabbccddeeff}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 11"},
      {"URN:UUID:00112233-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `U` at 1"},
      {"0011-2233", "invalid group count: expected 5, found 2"},
      {"{00112233445566778899aabbccddeeff}", "invalid group count: expected 5, found 1"},
      {"0011223-34455-6677-8899-aabbccddeeff", "invalid group length in group 0: expected 8, found 7"},
      {"00112233-445-56677-8899-aabbccddeeff", "invalid group length in group 1: expected 4, found 3"},
      {"00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 4: expected 12, found 11"},
      {"00112233-4455-6677-8899-aabbccddeeff0", "invalid group length in group 4: expected 12, found 13"},
      // The hyphenated shape with a bad byte where a digit goes.
      {"00112233-4455-6677-8899-aabbccddeefg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      {"g0112233-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 1"},
      {"00112233-4455-6677-8899-aabbccddee-f", "invalid group count: expected 5, found 6"},
      {"00112233-4455-6677-8899-aabbccdd\xc3\xa9" "ef",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xc3\xa9` at 33"},
  };
  for (auto [text, reason] : cases) {
    auto u = Uuid::parse(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error(), reason) << text;
  }
}

TEST(Uuid, Version4FromEnv) {
  FakeEnv env;
  auto a = Uuid::new_v4(env);
  auto b = Uuid::new_v4(env);
  EXPECT_NE(a, b);
  for (const auto& u : {a, b}) {
    std::string s = u.to_string();
    // Index 14 is the first digit of the third group, the version. Index 19 opens the fourth
    // group, whose top two bits are fixed at binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  }
}

TEST(Rfc3339, WritesShortestExactFraction) {
  const std::int64_t base = 1'700'000'000;
  // The fraction has zero, three, six or nine digits, the fewest that lose nothing: half a second
  // is .500, not .5.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {500'000'000, "2023-11-14T22:13:20.500Z"},
      {1'000, "2023-11-14T22:13:20.000001Z"},
      {1, "2023-11-14T22:13:20.000000001Z"},
  };
  for (auto [nanos, text] : cases) {
    auto t = UtcDateTime::from_unix(base, nanos);
    EXPECT_EQ(t.to_rfc3339(), text);
    EXPECT_EQ(UtcDateTime::parse_rfc3339(text).value(), t);
  }
  // A time before 1970 rounds down to the earlier second and keeps a positive fraction: -1 ms is
  // second -1 plus 999 ms.
  EXPECT_EQ(UtcDateTime::from_unix_ms(-1).to_rfc3339(), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ReadsRelaxedFormsAndOffsets) {
  // An offset is subtracted to reach UTC, so 12:00 at -0130 is 13:30, and 00:30 at +01:00 falls in
  // the previous year. The reader also takes the minus sign U+2212 and a space after the offset's
  // colon, and drops a tenth fraction digit.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-02-29T12:00:00+02:00", "2024-02-29T10:00:00Z"},
      {"2024-02-29 12:00:00utc", "2024-02-29T12:00:00Z"},
      {"2024-02-29t12:00:00z", "2024-02-29T12:00:00Z"},
      {"2024-02-29T12:00:00-0130", "2024-02-29T13:30:00Z"},
      {"2024-02-29T12:00:00\xE2\x88\x92" "01: 00", "2024-02-29T13:00:00Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00.1234567891Z", "2024-02-29T12:00:00.123456789Z"},
  };
  for (auto [in, out] : cases) {
    auto t = UtcDateTime::parse_rfc3339(in);
    ASSERT_TRUE(t) << in << ": " << t.error();
    EXPECT_EQ(t->to_rfc3339(), out);
  }
}

TEST(Rfc3339, Refusals) {
  // Shape and range fail differently: a one-digit month breaks the layout, while month 13 fits it
  // and is out of range. The last row is valid as local time, but its offset carries it into year
  // 10000 in UTC.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-02-29T12:00:00", "premature end of input"},
      {"2024-02-29T12:00", "premature end of input"},
      {"2024-02-29X12:00:00Z", "input contains invalid characters"},
      {"2024-2-29T12:00:00Z", "input contains invalid characters"},
      {"2024-02-29T12:00:00ZZ", "trailing input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-02-29T24:00:00Z", "input is out of range"},
      {"2024-02-29T12:00:00+24:00", "input is out of range"},
      {"9999-12-31T23:00:00-02:00", "input is out of range"},
  };
  for (auto [in, error] : cases) {
    auto t = UtcDateTime::parse_rfc3339(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error(), error) << in;
  }
}

TEST(SipHash, CandidateOrderingVectors) {
  // The first three calls hold the same letters cut differently, and their hashes differ: where
  // one string ends is part of what is hashed. Joining the strings before hashing would break
  // these values.
  EXPECT_EQ(hash_strings({"abc"}), 0xef09e0f4895a251dULL);
  EXPECT_EQ(hash_strings({"a", "bc"}), 0x6752b020134185f3ULL);
  EXPECT_EQ(hash_strings({"ab", "c"}), 0x483b522d8a90da0bULL);
  EXPECT_EQ(hash_strings({"", "a"}), 0x7107169de9df164aULL);
  EXPECT_EQ(hash_strings({"abcdefg", "hij"}), 0x16b89f41ac93a545ULL);
  EXPECT_EQ(hash_strings({"x", "y", "z"}), 0x5af5903323e1acbcULL);
}

TEST(SipHash, PiecewiseEqualsWhole) {
  std::string data(100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  SipHasher13 whole;
  whole.write(data);
  // Steps of three reach every remainder modulo SipHash's eight-byte word, so the cut falls at
  // each place within a word. Unlike hash_strings, plain writes leave no trace of where they were
  // cut.
  for (std::size_t split = 0; split <= data.size(); split += 3) {
    SipHasher13 h;
    h.write(std::string_view(data).substr(0, split));
    h.write(std::string_view(data).substr(split));
    // whole.finish() is called again in every round, so finish must leave the hasher's state as it
    // was.
    EXPECT_EQ(h.finish(), whole.finish()) << split;
  }
}

TEST(Unicode, LowerCaseNfcAndWhiteSpace) {
  EXPECT_EQ(to_lower_full("ALICE"), "alice");
  EXPECT_EQ(to_lower_full("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ → οδος, final sigma
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");  // İ → i + combining dot (full mapping)
  // An e followed by the combining acute accent U+0301 is composed into the single character
  // U+00E9, so both spellings compare equal after to_nfc.
  EXPECT_EQ(to_nfc("e\xCC\x81"), "\xC3\xA9");
  // True for empty text as well, so a true answer does not mean that there is any white space.
  EXPECT_TRUE(is_all_white_space(""));
  EXPECT_TRUE(is_all_white_space(" \t\xC2\x85\xE3\x80\x80"));
  EXPECT_FALSE(is_all_white_space(" a "));
  EXPECT_FALSE(is_all_white_space("\xE2\x80\x8B"));  // U+200B is not White_Space
}

}  // namespace
}  // namespace kestrane::base
