/*
 * Tests the TLS-style encoding: variable-length integers, length-prefixed vectors, optional values
 * and whole structs. A reader does not throw on bad input; it records a failure that the tests
 * look up through ok() and error() after the read. Writers have to produce the shortest length
 * form, and readers refuse longer ones.
 */
#include "rfc9420/codec.h"

#include <gtest/gtest.h>

#include "mls_vectors.h"

namespace rfc9420 {
namespace {

using testing::hex;

TEST(Codec, DeserializationVectors) {
  testing::CaseTally tally{"deserialization"};
  for (const auto& c : testing::load_mls_vectors("deserialization.json")) {
    const Bytes header = hex(c["vlbytes_header"]);
    const std::uint64_t length = c["length"].get<std::uint64_t>();
    TlsWriter w;
    w.varint(length);
    // Matching the header exactly shows that the writer picks the shortest form; reading it back
    // must then use up every byte.
    EXPECT_EQ(w.bytes(), header) << length;
    TlsReader r(header);
    EXPECT_EQ(r.varint(), length);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.empty());
    ++tally.checked;
  }
  EXPECT_GT(tally.checked, 0);
}

TEST(Codec, RefusesMalformedVarints) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // The top two bits of the first byte give the length of the form. 0x40 0x3f is 63 in two bytes,
  // though 63 fits in one; 0x80 0x00 0x3f 0xff is 16383 in four, though it fits in two. 0x41
  // announces two bytes, but only one is there.
  const Case cases[] = {
      {"reserved 8-byte prefix", {0xc0, 0, 0, 0, 0, 0, 0, 1}},
      {"two bytes for a one-byte value", {0x40, 0x3f}},
      {"four bytes for a two-byte value", {0x80, 0x00, 0x3f, 0xff}},
      {"truncated two-byte form", {0x41}},
      {"truncated four-byte form", {0x80, 0x01, 0x00}},
      {"empty input", {}},
  };
  for (const auto& c : cases) {
    TlsReader r(c.input);
    r.varint();
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error()->code, ErrorCode::Decode) << c.name;
  }
}

TEST(Codec, VectorLengthIsCheckedBeforeAllocation) {
  // Claims 2^30-1 bytes with 3 present: refused without reserving memory.
  const Bytes input = {0xbf, 0xff, 0xff, 0xff, 1, 2, 3};
  TlsReader r(input);
  EXPECT_TRUE(r.opaque().empty());
  EXPECT_FALSE(r.ok());
  TlsReader r2(input);
  int calls = 0;
  // The length is refused before the first element, so the callback must not run at all.
  r2.vector([&](TlsReader& body) {
    ++calls;
    body.u8();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(r2.ok());
}

// Has the encode and static decode members that the generic encode, decode and optional functions
// call.
struct Pair {
  std::uint16_t a = 0;
  Bytes b;
  void encode(TlsWriter& w) const {
    w.u16(a);
    w.opaque(b);
  }
  static Pair decode(TlsReader& r) {
    Pair p;
    p.a = r.u16();
    p.b = r.opaque();
    return p;
  }
};

TEST(Codec, WholeValueDecodeRefusesTrailingBytes) {
  Bytes encoded = encode(Pair{7, {1, 2}});
  // The u16 7 becomes 0, 7; then comes the length 2 and the two bytes themselves.
  EXPECT_EQ(encoded, (Bytes{0, 7, 2, 1, 2}));
  ASSERT_TRUE(decode<Pair>(encoded).has_value());
  encoded.push_back(0);
  auto bad = decode<Pair>(encoded);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::Decode);
}

TEST(Codec, ElementOverrunningItsVectorFails) {
  // A vector of 3 bytes holding a u16 and then a lone byte.
  const Bytes input = {0x03, 0x00, 0x01, 0x02};
  TlsReader r(input);
  std::vector<std::uint16_t> out;
  // The first call reads 0x0001, the second finds only 0x02. That failure happens in the body
  // reader and must carry over to r.
  r.vector([&](TlsReader& body) { out.push_back(body.u16()); });
  EXPECT_FALSE(r.ok());
}

TEST(Codec, VarintBoundaries) {
  // These are the values on either side of each change of length: 63 and 64, 16383 and 16384, and
  // the largest that four bytes can hold.
  for (std::uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, 1073741823ull}) {
    TlsWriter w;
    w.varint(v);
    TlsReader r(w.bytes());
    EXPECT_EQ(r.varint(), v);
    EXPECT_TRUE(r.ok() && r.empty()) << v;
  }
}

TEST(Codec, OptionalPresenceByteMustBeZeroOrOne) {
  const Bytes input = {0x02};
  TlsReader r(input);
  // An absent value is also a valid result, so only ok() tells a bad presence byte from a real
  // absence.
  EXPECT_FALSE(r.optional<Pair>().has_value());
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace rfc9420
