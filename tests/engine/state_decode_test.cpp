/*
 * Feeds hand-written bytes to the state decoding helpers and checks both the decoded values and
 * the exact error texts. Peer tables are read through a cursor that advances, while the value
 * readers return the value together with the unread bytes.
 */
#include "engine/state/state_decode.h"

#include <gtest/gtest.h>

#include "engine/encoding/value_codec.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

// Requires the error to be a DecodeError, as the pointer from get is dereferenced directly.
std::string error_text(const VornError& e) { return e.get<VornError::DecodeError>()->text; }

TEST(StateDecode, PeerTable) {
  Bytes two = {0x02};
  // Two 8-byte little-endian ids after the count: byte 0 makes the first 1, byte 8 makes the
  // second 2.
  for (int i = 0; i < 16; ++i) two.push_back(static_cast<std::uint8_t>(i == 0 ? 1 : i == 8 ? 2 : 0));
  StateDecodeCursor ok(two);
  auto peers = decode_peer_table(ok, kDecodeListState);
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, (std::vector<PeerID>{1, 2}));
  EXPECT_TRUE(ok.at_end());

  // The ten-byte length encodes 2^64, too big for 64 bits. The nine-byte one is 2^61, which fits,
  // but times 8 bytes per id it overflows.
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {Bytes(two.begin(), two.end() - 1), "Decode list state failed: truncated peer table"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, "Decode list state failed: invalid peer table length"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, "Decode list state failed: peer table byte length overflow"},
      {{}, "Decode list state failed: invalid peer table length"},
  };
  for (const auto& c : cases) {
    StateDecodeCursor cur(c.bytes);
    auto r = decode_peer_table(cur, kDecodeListState);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.text);
  }
  // Indexes follow first use, and a repeated peer keeps its index, so 9, 4, 9 writes the table 9,
  // 4.
  PeerTableWriter w;
  EXPECT_EQ(w.index_of(9), 0u);
  EXPECT_EQ(w.index_of(4), 1u);
  EXPECT_EQ(w.index_of(9), 0u);
  Bytes out;
  w.write(out);
  StateDecodeCursor back(out);
  EXPECT_EQ(*decode_peer_table(back, kDecodeMapState), (std::vector<PeerID>{9, 4}));
}

TEST(StateDecode, LamportDeltas) {
  EXPECT_EQ(*add_lamport_delta(5, 3, kDecodeTreeState), 8u);
  // A negative counter is refused even where the sum, -1 + 3, would be positive.
  struct Case {
    Counter c;
    std::int32_t d;
    const char* text;
  } cases[] = {
      {-1, 3, "Decode tree state failed: negative counter"},
      {5, -6, "Decode tree state failed: negative lamport"},
      {2147483647, 1, "Decode tree state failed: lamport overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(add_lamport_delta(c.c, c.d, kDecodeTreeState).error()), c.text);
}

TEST(StateDecode, ValueReadersReturnTheRest) {
  // A count of one, the value, then two bytes that must come back unread.
  Bytes b = {0x01};
  serialize_value(VornValue::from_i64(7), b);
  b.push_back(0xAA);
  b.push_back(0xBB);
  auto r = decode_list_value(b);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->first.as_list().size(), 1u);
  EXPECT_EQ(r->first.as_list()[0], VornValue::from_i64(7));
  EXPECT_EQ(Bytes(r->second.begin(), r->second.end()), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(error_text(decode_list_value(Bytes{0x05}).error()), "Decode list value failed");
  Bytes t = {0x02, 'h', 'i', 0x07};
  auto text = decode_text_value(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->first.as_string(), "hi");
  EXPECT_EQ(text->second.size(), 1u);
  EXPECT_EQ(error_text(decode_text_value(Bytes{0x09, 'x'}).error()), "Decode list value failed");
}

}  // namespace
}  // namespace vorn
