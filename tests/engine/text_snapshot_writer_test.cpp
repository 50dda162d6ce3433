/*
 * Feeds small lists of text chunks and style anchors to encode_text_snapshot and compares the
 * result with byte arrays written out by hand. The cases grow from an empty list to plain text,
 * then to one styled stretch, whose list is extended with a second style. That last case is
 * searched for its key rather than compared byte by byte.
 */
#include "engine/container/richtext/text_snapshot_writer.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using kestrane::base::Bytes;

TextChunk chunk(const char* s, IdFull id) {
  std::string_view v(s);
  return TextChunk::make(BytesSlice::from_bytes(kestrane::base::as_bytes(v)), id);
}

// Shifts the lowest byte out first, whatever the host's byte order: 0x0102030405060708 gives 08,
// 07 and so on down to 01.
Bytes peer_bytes(PeerID p) {
  Bytes out;
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
  return out;
}

TEST(TextSnapshotWriter, TheDefinedBytes) {
  Bytes empty;
  encode_text_snapshot({}, empty);
  EXPECT_EQ(empty, (Bytes{0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // All eight bytes differ, so a peer written in another byte order cannot match.
  constexpr PeerID P = 0x0102030405060708ULL;
  std::vector<RichtextElem> hi = {chunk("hi", IdFull{P, 0, 0})};
  Bytes b;
  encode_text_snapshot(hi, b);
  Bytes want = {0x02, 0x68, 0x69, 0x01};
  Bytes pb = peer_bytes(P);
  want.insert(want.end(), pb.begin(), pb.end());
  want.insert(want.end(), {0x03, 0x04, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x04, 0x00, 0x00});
  EXPECT_EQ(b, want);

  constexpr std::uint8_t I = 0x04;
  auto bold = std::make_shared<const StyleOp>(StyleOp{2, P, 2, InternalString("bold"), VornValue::from_bool(true), TextStyleInfo{I}});
  std::vector<RichtextElem> ab = {StyleAnchor{bold, AnchorType::Start}, chunk("a", IdFull{P, 0, 0}),
                                      StyleAnchor{bold, AnchorType::End}, chunk("b", IdFull{P, 1, 1})};
  Bytes s;
  encode_text_snapshot(ab, s);
  Bytes want2 = {0x02, 0x61, 0x62, 0x01};
  want2.insert(want2.end(), pb.begin(), pb.end());
  want2.insert(want2.end(), {0x03, 0x04, 0x02, 0x08, 0x00, 0x05, 0x07, 0x04, 0x03, 0x06, 0x03, 0x02, 0x08, 0x00, 0x05,
                             0x07, 0x00, 0x02, 0x03, 0x04, 0x01, 0x04, 0x62, 0x6F, 0x6C, 0x64, 0x01, 0x03, 0x00, 0x01,
                             0x01, I});
  EXPECT_EQ(s, want2);

  // Two styles with one key: one key, two marks.
  auto bold2 = std::make_shared<const StyleOp>(StyleOp{4, P, 4, InternalString("bold"), VornValue::null(), TextStyleInfo{0}});
  ab.push_back(StyleAnchor{bold2, AnchorType::Start});
  ab.push_back(chunk("c", IdFull{P, 6, 6}));
  ab.push_back(StyleAnchor{bold2, AnchorType::End});
  Bytes two;
  encode_text_snapshot(ab, two);
  // Needed before the next check: with the key absent, find and rfind would both return npos and
  // compare equal.
  EXPECT_NE(std::string(two.begin(), two.end()).find("bold"), std::string::npos);
  // The first and last occurrence coincide only if the key is written once, though two StyleOps
  // carry it.
  EXPECT_EQ(std::string(two.begin(), two.end()).find("bold"), std::string(two.begin(), two.end()).rfind("bold"));
}

}  // namespace
}  // namespace vorn
