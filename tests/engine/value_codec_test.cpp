/*
 * Checks four encodings: the tagged serial form of a value, the block form that works with a key
 * table, the frontiers form and the position arena. Tests compare encoder output with fixed hex,
 * or feed hand-built bytes to a decoder and check the value or the error. The helpers ser and de
 * carry the serial form, block and unblock the block form. Tags and number formats differ between
 * those two forms, so hex written for one cannot be reused for the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/hex.h"
#include "base/varint.h"
#include "engine/encoding/block_value.h"
#include "engine/encoding/value_codec.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;
using kestrane::base::from_hex;
using kestrane::base::to_hex;

std::string ser(const VornValue& v) {
  Bytes out;
  serialize_value(v, out);
  return to_hex(out);
}
// Bytes left after the value are not looked at: the input 070101020303 below decodes although its
// last byte is never needed.
Serial<VornValue> de(const Bytes& b) {
  SerialReader r(b);
  return deserialize_value(r);
}

// Integers here are zigzag varints after the tag: -1 maps to 1 and gives 0301, while 64 maps to
// 128 and needs two bytes, 8001. A normal container id is 01, peer, zigzag counter, type; a root
// id is 00, length-prefixed name, type.
TEST(ValueSerialForm, BytesAndRoundTrips) {
  struct Case {
    VornValue v;
    const char* hex;
  } cases[] = {
      {VornValue::null(), "00"},
      {VornValue::from_bool(true), "0101"},
      {VornValue::from_i64(-1), "0301"},
      {VornValue::from_i64(64), "038001"},
      {VornValue::from_str(""), "0400"},
      {VornValue::from_list({}), "0500"},
      {VornValue::from_map(VornMapValue::from_entries({})), "0600"},
      {VornValue::from_bytes({}), "0800"},
      {VornValue::from_container(ContainerID::normal(2, -1, ContainerType::list())), "0701020102"},
      {VornValue::from_container(ContainerID::root("a", ContainerType::text())), "0700016100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ser(c.v), c.hex);
    auto back = de(*from_hex(c.hex));
    ASSERT_TRUE(back.has_value()) << c.hex;
    EXPECT_EQ(*back, c.v) << c.hex;
  }
  // NaN payloads survive.
  std::uint64_t bits = 0x7FF8000000001234ULL;
  // The bits are compared through memcpy because value equality treats all NaNs as the same, so
  // comparing values would not notice a lost payload.
  double nan;
  std::memcpy(&nan, &bits, 8);
  Bytes out;
  serialize_value(VornValue::from_double(nan), out);
  std::uint64_t back_bits;
  double d = de(out)->as_double();
  std::memcpy(&back_bits, &d, 8);
  EXPECT_EQ(back_bits, bits);
  // Unknown kinds: 3 reads as MovableList, 200 stays Unknown(200).
  EXPECT_EQ(de(*from_hex("070101020303"))->as_container().container_type(), ContainerType::movable_list());
  // The type is one raw byte: c8 has its high bit set and would be an unfinished number if it were
  // read as a varint.
  EXPECT_EQ(de(*from_hex("07010102c8"))->as_container().container_type(), ContainerType::unknown(200));
}

// A map's bytes do not depend on the order its table holds the entries in,
// so a snapshot re-encodes to the bytes it was read from.
TEST(ValueSerialForm, MapsEncodeInKeyOrder) {
  std::vector<std::pair<std::string, VornValue>> forward, backward;
  for (int i = 0; i < 40; ++i) forward.emplace_back("k" + std::to_string(i), VornValue::from_i64(i));
  // Same forty entries inserted in reverse, so that the two hash tables may iterate differently.
  backward.assign(forward.rbegin(), forward.rend());
  const VornValue a = VornValue::from_map(VornMapValue::from_entries(forward));
  const VornValue b = VornValue::from_map(VornMapValue::from_entries(backward));
  EXPECT_EQ(ser(a), ser(b));
  auto back = de(from_hex(ser(a)).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(ser(*back), ser(a));
  // Key order: "k0" before "k1" before "k10".
  const std::string hex = ser(a);
  // A key is its length and then its text, so 026b30 is "k0" and 036b3130 is "k10"; the position
  // of each in the hex shows the order of writing.
  EXPECT_LT(hex.find("026b30"), hex.find("026b31"));
  EXPECT_LT(hex.find("026b31"), hex.find("036b3130"));

  // The block form writes a key as an index into the register, which hands out indexes as keys are
  // met. Equal bytes therefore need the same visiting order, and "k0" must be the first key
  // registered.
  KeyRegister ka, kb;
  Bytes ba, bb;
  encode_block_value(a, ba, ka);
  encode_block_value(b, bb, kb);
  EXPECT_EQ(ba, bb);
  ASSERT_FALSE(ka.keys().empty());
  EXPECT_EQ(ka.keys().front().as_str(), "k0");
}

TEST(ValueSerialForm, Refusals) {
  // In turn: a bool byte other than 0 or 1, an unknown tag, a string of length 5 with one byte
  // left, and a string byte that is not UTF-8.
  EXPECT_EQ(de(*from_hex("0102")).error().kind, SerialError::Kind::BadBool);
  EXPECT_EQ(de(*from_hex("09")).error().kind, SerialError::Kind::Custom);
  EXPECT_EQ(de(*from_hex("040561")).error().kind, SerialError::Kind::UnexpectedEnd);
  EXPECT_EQ(de(*from_hex("0401ff")).error().kind, SerialError::Kind::BadUtf8);
  // A count of 2^40 with a few bytes left fails on the input, not on memory.
  Bytes list{5};
  SerialWriter(list).u64(1ull << 40);
  // One null element follows the count, so decoding gets past the first element before the input
  // runs out.
  list.push_back(0);
  EXPECT_EQ(de(list).error().kind, SerialError::Kind::UnexpectedEnd);
  // The later of two equal keys wins.
  auto m = de(*from_hex("0602016103020161030a"));
  ASSERT_TRUE(m.has_value());
  // Both entries have key "a": the first holds 02, zigzag for 1, the second 0a, zigzag for 5.
  EXPECT_EQ(m->as_map().entries.at("a"), VornValue::from_i64(5));
}

// Nesting from outside input is bounded instead of recursing without end.
TEST(ValueSerialForm, NestingIsBounded) {
  Bytes deep;
  // Each pair 5, 1 opens a list of one element, and the final 0 is the innermost null. Exactly
  // kMaxValueDepth lists are accepted; one more around them is refused.
  for (std::size_t i = 0; i < kMaxValueDepth; ++i) deep.insert(deep.end(), {5, 1});
  deep.push_back(0);
  EXPECT_TRUE(de(deep).has_value());
  Bytes deeper{5, 1};
  deeper.insert(deeper.end(), deep.begin(), deep.end());
  auto r = de(deeper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, kValueTooDeep);
  Bytes hostile;
  // The same check through maps, each with one entry under an empty key. Without a depth limit,
  // this many levels of recursion could exhaust the stack before the missing innermost value is
  // noticed.
  for (int i = 0; i < 200000; ++i) hostile.insert(hostile.end(), {6, 1, 0});
  EXPECT_FALSE(de(hostile).has_value());
}

TEST(FrontiersForm, EncodeDecode) {
  EXPECT_EQ(to_hex(encode_frontiers(Frontiers())), "00");
  Frontiers two = Frontiers::from_ids({ID{1, 5}, ID{0, 7}});
  // Ids are written sorted by peer whatever order they were given in: count 2, then peer 0 with
  // counter 7 as zigzag 0e, then peer 1 with counter 5 as 0a.
  EXPECT_EQ(to_hex(encode_frontiers(two)), "0200" "0e" "010a");
  EXPECT_EQ(*decode_frontiers(encode_frontiers(two)), two);
  // 020005 announces two ids but holds one. Every failure shows the same text, so callers cannot
  // tell causes apart by it.
  for (const char* bad : {"", "020005"}) {
    auto r = decode_frontiers(*from_hex(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Decode error: (Decode Frontiers error)");
  }
  // Peer 3 appears with counters 1 and 2 (zigzag 02 and 04); the higher one is kept.
  auto same_peer = decode_frontiers(*from_hex("0203020304"));
  ASSERT_TRUE(same_peer.has_value());
  EXPECT_TRUE(same_peer->is_single());  // two ids of one peer are one head
  EXPECT_EQ(same_peer->sorted_ids(), (std::vector<ID>{ID{3, 2}}));
  EXPECT_EQ(debug_string(two), "Frontiers([7@0, 5@1])");
}

// The encoder returns the number of bytes it wrote, which equals the buffer size here because the
// buffer starts empty. The register keeps its keys between calls.
std::string block(const VornValue& v, KeyRegister& keys) {
  Bytes out;
  std::size_t n = encode_block_value(v, out, keys);
  EXPECT_EQ(n, out.size());
  return to_hex(out);
}
// The 7 and the counter serve as the id of the op carrying the value; containers inside it get
// their ids from that.
std::expected<VornValue, VornError> unblock(const std::string& hex, const std::vector<InternalString>& keys,
                                            Counter counter = 10) {
  Bytes b = *from_hex(hex);
  BlockValueReader r{b};
  return decode_block_value(r, keys, 7, counter);
}

// Integers are signed LEB128 here, not zigzag. Bit 6 of the last byte is the sign, so 63 fits in
// 3f but 64 needs c000. True and false have a tag each, and doubles are written high byte first.
TEST(BlockValueForm, BytesAndContainers) {
  KeyRegister keys;
  struct Case {
    VornValue v;
    const char* hex;
  } cases[] = {
      {VornValue::from_bool(true), "01"},
      {VornValue::from_bool(false), "02"},
      {VornValue::from_i64(-1), "037f"},
      {VornValue::from_i64(63), "033f"},
      {VornValue::from_i64(64), "03c000"},
      {VornValue::from_i64(-65), "03bf7f"},
      {VornValue::from_double(1.0), "043ff0000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block(c.v, keys), c.hex);
    EXPECT_EQ(*unblock(c.hex, keys.keys()), c.v);
  }
  for (std::int64_t v : {INT64_MIN, INT64_MAX, std::int64_t{0}, std::int64_t{-8191}}) {
    EXPECT_EQ(unblock(block(VornValue::from_i64(v), keys), keys.keys())->as_i64(), v);
  }
  std::vector<InternalString> three{InternalString("x"), InternalString("y"), InternalString("z")};
  // Tag 8, one entry, key index 2, null value: with three keys index 2 is "z", with two keys it is
  // out of range and refused.
  EXPECT_EQ(unblock("08010200", three)->as_map().entries.count("z"), 1u);
  EXPECT_FALSE(unblock("08010200", {three[0], three[1]}).has_value());

  // Containers take the carrying op's id: list elements count up.
  auto list = unblock("0703090109010901", {});
  ASSERT_TRUE(list.has_value());
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(list->as_list()[j].as_container().counter(), 10 + static_cast<Counter>(j));
  // Map entries all take the op's own counter, unlike list elements.
  auto in_map = unblock("0802" "00" "0901" "01" "0901", three);
  for (const auto& [k, v] : in_map->as_map().entries) EXPECT_EQ(v.as_container().counter(), 10);
  // The second element would need INT32_MAX + 1, so the counter stays at the maximum instead of
  // overflowing.
  auto saturated = unblock("0702" "0901" "0901", {}, INT32_MAX);
  EXPECT_EQ(saturated->as_list()[1].as_container().counter(), INT32_MAX);
  // The id is dropped and the type alone is stored, in its own numbering: text is 02 here but 00
  // in the serial form.
  EXPECT_EQ(block(VornValue::from_container(ContainerID::root("r", ContainerType::text())), keys), "0902");

  // In turn: an unknown tag, a container without its type, a string length far beyond the bytes
  // that follow, a length of 5 with two bytes left, and invalid UTF-8. All give the same error
  // kind.
  for (const char* bad : {"0a", "09", "0580808080808080808002", "05056162", "0501ff"}) {
    auto r = unblock(bad, {});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is<VornError::DecodeDataCorruptionError>());
  }
  Bytes count;
  count.push_back(7);
  kestrane::base::write_uvarint(count, kMaxBlockCollection + 1);
  EXPECT_FALSE(unblock(to_hex(count), {}).has_value());
  Bytes exact{7};
  kestrane::base::write_uvarint(exact, kMaxBlockCollection);
  EXPECT_FALSE(unblock(to_hex(exact), {}).has_value());  // accepted as a count, then the elements are missing
}

TEST(BlockValueForm, NestingIsBounded) {
  auto nested = [](std::size_t depth) {
    Bytes deep;
    for (std::size_t i = 0; i < depth; ++i) deep.insert(deep.end(), {7, 1});
    deep.push_back(0);
    return deep;
  };
  Bytes ok = nested(kMaxValueDepth);
  BlockValueReader r{ok};
  ASSERT_TRUE(decode_block_value(r, {}, 1, 1).has_value());
  // The reader must stop exactly behind the innermost null, since further data may follow a value
  // in the same buffer.
  EXPECT_EQ(r.pos, ok.size());
  Bytes hostile = nested(100000);
  BlockValueReader h{hostile};
  auto v = decode_block_value(h, {}, 1, 1);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().is<VornError::DecodeDataCorruptionError>());
}

// Each row stores how many leading bytes it shares with the position before it, and the rest.
// "abc" after "ab" becomes 2 and "c"; "b" shares nothing and is stored whole.
TEST(PositionArenaForm, RowsAndErrors) {
  std::vector<Bytes> positions{{0x61}, {0x61, 0x62}, {0x61, 0x62, 0x63}, {0x62}};
  auto rows = PositionArena::from_positions(positions);
  std::vector<std::pair<std::uint64_t, Bytes>> want{{0, {0x61}}, {1, {0x62}}, {2, {0x63}}, {0, {0x62}}};
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].common_prefix_len, want[i].first);
    EXPECT_EQ(rows[i].rest, want[i].second);
  }
  Bytes encoded = PositionArena::encode(rows);
  EXPECT_EQ(encoded[0], 1);
  EXPECT_EQ(encoded[1], 2);
  auto back = PositionArena::decode_rows(encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*PositionArena::decode(*back), positions);

  auto err = [](std::vector<PositionArenaRow> r) { return PositionArena::decode(r).error().display(); };
  // The first row has no earlier position to borrow from, and in the next case a prefix of 2
  // exceeds the one byte of "a".
  EXPECT_EQ(err({{1, {0x78}}}), "Decode error: (Decode position arena failed: first common prefix is nonzero)");
  EXPECT_EQ(err({{0, {0x61}}, {2, {0x62}}}), "Decode error: (Decode position arena failed: common prefix out of range)");
}

}  // namespace
}  // namespace vorn
