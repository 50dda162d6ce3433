/*
 * Checks the column encoders and decoders byte by byte, by random round trips and on damaged
 * input. The helpers push values into an encoder and finish it into bytes, which a test compares
 * as hex or hands to the matching decoder. A decoder's next() tells three outcomes apart: a value,
 * an empty optional at the end of the column, and an error. The later tests cover the varints,
 * tags and tables that SerialWriter and SerialReader handle beneath the columns.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"
#include "engine/columnar/columnar.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;
using kestrane::base::to_hex;

template <class T>
Bytes any_rle(std::vector<T> values) {
  AnyRleEncoder<T> e;
  for (T v : values) e.push(v);
  return e.finish();
}
template <class T>
Bytes delta_rle(std::vector<T> values) {
  DeltaRleEncoder e;
  for (T v : values) e.push(v);
  return e.finish();
}
Bytes bool_rle(std::vector<bool> values) {
  BoolRleEncoder e;
  for (bool v : values) e.push(v);
  return e.finish();
}
// Unlike the other encoders' push, this one reports failure, since a difference between values may
// not fit 64 bits.
Bytes dod(std::vector<std::int64_t> values) {
  DeltaOfDeltaEncoder e;
  for (auto v : values) EXPECT_TRUE(e.push(v).has_value());
  return e.finish();
}

// Run headers are zigzag numbers: positive repeats one value, negative introduces that many
// literals. So 04 07 is 7 twice and 01 07 is one literal 7. Delta columns hold differences from 0:
// 10, 11, 12 becomes 10, 1, 1, a literal 0x14 and then a run of two 1s. Boolean columns hold
// alternating counts starting with false, so a leading true needs a count of 0 first.
TEST(Columnar, EncodedForms) {
  EXPECT_EQ(to_hex(any_rle<std::uint64_t>({})), "");
  EXPECT_EQ(to_hex(any_rle<std::uint64_t>({7})), "0107");
  EXPECT_EQ(to_hex(any_rle<std::uint64_t>({7, 7})), "0407");
  EXPECT_EQ(to_hex(delta_rle<std::uint32_t>({10, 11, 12})), "01140402");
  EXPECT_EQ(to_hex(bool_rle({true})), "0001");
  EXPECT_EQ(to_hex(bool_rle({false, false, true})), "0201");
  EXPECT_EQ(to_hex(bool_rle({})), "");
  EXPECT_EQ(to_hex(dod({})), "0000");
  EXPECT_EQ(to_hex(dod({5})), "010a00");
  EXPECT_EQ(to_hex(dod({5, 5})), "010a0100");
  // A tag, the first value, the count of bits used in the last byte, then the bits. The second
  // differences are 1 and 0: the first takes prefix 10 and 1 + 63 in seven bits, the second a
  // single 0 bit. That makes ten bits, a0 00, with two used in the last byte.
  EXPECT_EQ(to_hex(dod({1, 2, 3})), "010202a000");
}

TEST(Columnar, RandomRoundTrips) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> s;
    std::vector<bool> b;
    for (std::size_t i = 0, n = rng() % 60; i < n; ++i) {
      // Mostly values from 0 to 4, so that repeats form runs between literals, with full-width
      // numbers mixed in.
      std::uint64_t x = rng() % 4 == 0 ? rng() : rng() % 5;
      u.push_back(x);
      // Large values stay within -2^59..2^59, so first differences stay below 2^60 and second ones
      // below 2^61 in magnitude, and no push overflows.
      s.push_back(rng() % 3 == 0 ? static_cast<std::int64_t>(rng() >> 4) - (1LL << 59) : static_cast<std::int64_t>(rng() % 2000) - 1000);
      b.push_back(rng() % 3 == 0);
    }
    Bytes acol = any_rle(u);
    RleDecoder<std::uint64_t> any(acol);
    ASSERT_EQ(*any.decode_n(u.size()), u);
    // Steps between arbitrary unsigned 64-bit values can fall outside a signed 64-bit number, and
    // must still round-trip.
    Bytes dcol = delta_rle(u);
    DeltaRleDecoder<std::uint64_t> delta(dcol);
    for (std::uint64_t x : u) ASSERT_EQ(**delta.next(), x);
    ASSERT_FALSE(delta.next()->has_value());
    Bytes bcol = bool_rle(b);
    BoolRleDecoder bools(bcol);
    ASSERT_EQ(*bools.decode_n(b.size()), b);
    Bytes dd = dod(s);
    auto d = DeltaOfDeltaDecoder::create(dd);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(*d->decode_n(s.size()), s);
    ASSERT_FALSE(d->next()->has_value());
  }
}

TEST(Columnar, Failures) {
  auto text = [](const ColumnarError& e) { return e.display(); };
  // Run headers: zigzag(+1,000,000,000) is accepted, one more is refused.
  Bytes ok, big, zero{0x00};
  SerialWriter(ok).i64(1'000'000'000);
  ok.push_back(1);
  SerialWriter(big).i64(1'000'000'001);
  big.push_back(1);
  EXPECT_TRUE(RleDecoder<std::uint64_t>(ok).next().has_value());
  EXPECT_EQ(text(RleDecoder<std::uint64_t>(big).next().error()), "`decode Rle count is too large : 1000000001` during rle decoding");
  // A header of 0 is neither a repeat nor a literal run.
  EXPECT_EQ(text(RleDecoder<std::uint64_t>(zero).next().error()), "`Invalid count` during rle decoding");
  Bytes two = any_rle<std::uint64_t>({1, 2});
  EXPECT_EQ(text(RleDecoder<std::uint64_t>(two).decode_n(3).error()),
            "`The elements of decoder is less than n(3)` during rle decoding");
  EXPECT_TRUE(RleDecoder<std::uint64_t>(Bytes{}).decode_n(0).has_value());

  Bytes bool_big;
  // Boolean counts are plain unsigned varints without zigzag, but have the same limit.
  SerialWriter(bool_big).u64(1'000'000'001);
  EXPECT_EQ(text(BoolRleDecoder(bool_big).next().error()), "`decode Rle count is too large : 1000000001` during rle decoding");

  // The first input ends before the bit count that follows the first value; the next has an empty
  // tag and no bit count at all.
  EXPECT_EQ(text(DeltaOfDeltaDecoder::create(Bytes{0x01, 0x02}).error()), "`Invalid DeltaOfDelta input` during rle decoding");
  EXPECT_EQ(text(DeltaOfDeltaDecoder::create(Bytes{0x00}).error()), "`Invalid DeltaOfDelta input` during rle decoding");
  EXPECT_EQ(text(DeltaOfDeltaDecoder::create(Bytes{0x01, 0x02, 0x09, 0xFF}).error()),
            "`Invalid DeltaOfDelta input` during rle decoding");  // more bits than a byte holds
  Bytes short_col = dod({1, 2});
  auto short_dod = DeltaOfDeltaDecoder::create(short_col);
  EXPECT_EQ(text(short_dod->decode_n(3).error()), "`The elements of decoder is less than n (3)` during rle decoding");
  Bytes neg_col = dod({-1});
  auto neg = DeltaOfDeltaDecoder::create(neg_col);
  EXPECT_EQ(text(neg->decode_n_u32(1).error()), "`-1 cannot be safely converted from i128` during rle decoding");

  Bytes sum = delta_rle<std::uint64_t>({4294967296});
  // The column is well formed; 4294967296 is 2^32, the first value a 32-bit decoder cannot return.
  DeltaRleDecoder<std::uint32_t> narrow(sum);
  EXPECT_EQ(text(narrow.next().error()), "`4294967296 cannot be safely converted from i128` during rle decoding");

  DeltaOfDeltaEncoder overflow;
  ASSERT_TRUE(overflow.push(INT64_MIN).has_value());
  // The difference is 2^64 - 1.
  EXPECT_EQ(text(overflow.push(INT64_MAX).error()), "`delta overflow 64 bits` during rle encoding");
  // The delta -1 - INT64_MAX still fits; its difference from INT64_MAX does not.
  DeltaOfDeltaEncoder second_order;
  ASSERT_TRUE(second_order.push(0).has_value());
  ASSERT_TRUE(second_order.push(INT64_MAX).has_value());
  EXPECT_EQ(text(second_order.push(-1).error()), "`delta of delta overflow 64 bits` during rle encoding");

  // Varint widths.
  Bytes ten(9, 0x80);
  // Nine bytes carry 63 bits, so the tenth may only add bit 63; 0x02 would be bit 64.
  ten.push_back(0x02);
  EXPECT_EQ(SerialReader(ten).u64().error().kind, SerialError::Kind::BadVarint);
  // Four bytes carry 28 bits, so 0x10 in the fifth would be bit 32.
  Bytes five{0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_EQ(SerialReader(five).u32().error().kind, SerialError::Kind::BadVarint);

  // Tables: too few columns is the custom error; extra ones are ignored.
  Bytes table;
  SerialWriter w(table);
  Bytes cols[3] = {Bytes{1}, Bytes{2}, Bytes{3}};
  write_columnar_table(w, cols);
  SerialReader r1(table);
  EXPECT_EQ(read_columnar_table(r1, 2)->size(), 2u);
  SerialReader r2(table);
  EXPECT_EQ(read_columnar_table(r2, 4).error().detail, kMissingColumn);

  // A plain column with a huge count and little data ends early instead of
  // reserving for the count.
  Bytes forged;
  SerialWriter(forged).u64(1ull << 40);
  forged.push_back(1);
  EXPECT_EQ(read_plain_column_u64(forged).error().kind, SerialError::Kind::UnexpectedEnd);
}

// Numbers of every width read back as written, each reader leaving the
// position just after its number, and the damaged forms refused: one byte,
// the widths a 64-bit step takes, and the widths past it.
TEST(Columnar, NumbersOfEveryWidthReadBackAndDamagedOnesAreRefused) {
  // Zigzag varints grow at these edges: 63 and -64 are the last to fit one byte, 8191 and -8192
  // the last to fit two.
  const std::vector<std::int64_t> signed_values = {0,      1,       -1,        63,         -64,       64,
                                                   -65,    8191,    -8192,     1 << 20,    -(1 << 30), INT32_MAX,
                                                   INT32_MIN, INT64_MAX, INT64_MIN, (std::int64_t{1} << 62) + 5};
  for (std::int64_t v : signed_values) {
    SCOPED_TRACE(v);
    Bytes b;
    SerialWriter w(b);
    w.i64(v);
    w.u64(static_cast<std::uint64_t>(v));
    // Tripling pushes the largest values past 64 bits.
    w.i128_(static_cast<i128>(v) * 3);
    // The read below must repeat this condition, or every later read would start at the wrong
    // byte.
    if (v >= INT32_MIN && v <= INT32_MAX) w.i32(static_cast<std::int32_t>(v));
    // A marker after the numbers: a reader that stopped a byte early or late would not find 0x5A
    // followed by the end.
    w.u8(0x5A);
    SerialReader r(b);
    EXPECT_EQ(r.i64().value(), v);
    EXPECT_EQ(r.u64().value(), static_cast<std::uint64_t>(v));
    EXPECT_TRUE(r.i128_().value() == static_cast<i128>(v) * 3);
    if (v >= INT32_MIN && v <= INT32_MAX) {
      EXPECT_EQ(r.i32().value(), v);
    }
    EXPECT_EQ(r.u8().value(), 0x5A);
    EXPECT_TRUE(r.at_end());
  }

  struct Bad {
    const char* what;
    Bytes bytes;
    SerialError::Kind u64;
    std::optional<SerialError::Kind> i128;  // none: a number there
  };
  const std::vector<Bad> bad = {
      {"ends inside the first nine bytes", Bytes{0x80, 0x80}, SerialError::Kind::UnexpectedEnd,
       SerialError::Kind::UnexpectedEnd},
      {"ends after nine bytes", Bytes(9, 0x80), SerialError::Kind::UnexpectedEnd, SerialError::Kind::UnexpectedEnd},
      {"a tenth byte past 64 bits", [] { Bytes t(9, 0x80); t.push_back(0x02); return t; }(),
       SerialError::Kind::BadVarint, std::nullopt},
      {"nineteen bytes, the last past 128 bits", [] { Bytes t(18, 0x80); t.push_back(0x04); return t; }(),
       SerialError::Kind::BadVarint, SerialError::Kind::BadVarint},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SerialReader(c.bytes).u64().error().kind, c.u64);
    EXPECT_EQ(SerialReader(c.bytes).i64().error().kind, c.u64);
    auto wide = SerialReader(c.bytes).i128_();
    if (c.i128) {
      EXPECT_EQ(wide.error().kind, *c.i128);
    } else {
      EXPECT_TRUE(wide.has_value() && *wide == static_cast<i128>(1) << 63);  // 2^64, unzigzagged
    }
  }
  // Eighteen bytes carry 126 bits, so the nineteenth may add two more: 0x03 is its largest valid
  // value, and 0x04 above is one bit too many.
  Bytes nineteen(18, 0xFF);
  nineteen.push_back(0x03);
  EXPECT_TRUE(SerialReader(nineteen).i128_().has_value());

  // Tags and booleans: 0 and 1 only.
  for (std::uint8_t x : {0, 1, 2, 0x80}) {
    // Widened to int, as a byte would print as a character.
    SCOPED_TRACE(int{x});
    Bytes b{x};
    auto tag = SerialReader(b).option_tag();
    auto flag = SerialReader(b).boolean();
    if (x <= 1) {
      EXPECT_EQ(tag.value(), x == 1);
      EXPECT_EQ(flag.value(), x == 1);
    } else {
      EXPECT_EQ(tag.error().kind, SerialError::Kind::BadOption);
      EXPECT_EQ(flag.error().kind, SerialError::Kind::BadBool);
    }
  }
  EXPECT_EQ(SerialReader(Bytes{}).option_tag().error().kind, SerialError::Kind::UnexpectedEnd);
  EXPECT_EQ(SerialReader(Bytes{}).i32().error().kind, SerialError::Kind::UnexpectedEnd);
  // The length says three bytes, but one follows.
  EXPECT_EQ(SerialReader(Bytes{0x03, 0x61}).bytes().error().kind, SerialError::Kind::UnexpectedEnd);
}

TEST(Columnar, DeltaOfDeltaBands) {
  // Values at or just past the edges of the bit widths. The ranges are lopsided, reaching one
  // further up than down, as with 256 and -255.
  for (std::int64_t dd : {64LL, -64LL, 1048576LL, 1048577LL, -1048575LL, 2048LL, -2047LL, 256LL, -255LL}) {
    Bytes col = dod({0, 0, dd});
    auto d = DeltaOfDeltaDecoder::create(col);
    ASSERT_EQ(*d->decode_n(3), (std::vector<std::int64_t>{0, 0, dd})) << dd;
  }
  // 64 takes the 7-bit band (2 + 7 bits after the first zero), -64 the 9-bit one.
  EXPECT_EQ(dod({0, 0, 64})[2], 2 + 1 + 7 - 8);
  EXPECT_EQ(dod({0, 0, -64})[2], 1 + 3 + 9 - 8);
}

}  // namespace
}  // namespace vorn
