/*
 * Checks that cutting and rejoining runs of rich text keeps ids, origins and content consistent.
 * The chunk rules for slicing and merging are pinned first, and the span tests build on them by
 * adding ids, origins and delete counts around a chunk. A span is cut either by slice, which
 * leaves the source as it was, or by split, which shortens the span in place and returns the tail.
 * The last test holds both ways to the same result.
 */
#include "engine/container/richtext/tracker/fugue_span.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// The id and the real id name the same peer and counter, so a cut can be checked to advance both.
// Origins and statuses keep their defaults until a test sets them.
FugueSpan text_span(PeerID peer, Counter counter, Lamport lamport, std::uint32_t start, std::uint32_t end) {
  FugueSpan s;
  s.id = IdFull{peer, lamport, counter};
  s.real_id = OptCompactId::of(ID{peer, counter});
  s.content = RichtextChunk::text(start, end);
  return s;
}

TEST(RichtextChunk, SliceAndMerge) {
  // Slice offsets count from the chunk's own start, so 3..5 of text 10..20 becomes 10+3..10+5.
  EXPECT_EQ(RichtextChunk::text(10, 20).slice(3, 5), RichtextChunk::text(13, 15));
  EXPECT_EQ(RichtextChunk::unknown(8).slice(2, 5), RichtextChunk::unknown(3));
  auto anchor = RichtextChunk::style_anchor(7, AnchorType::End);
  EXPECT_EQ(anchor.slice(0, 1), anchor);
  EXPECT_EQ(anchor.len(), 1u);
  EXPECT_EQ(RichtextChunk::move_anchor().len(), 1u);
  EXPECT_EQ(RichtextChunk::unknown(8).len(), 8u);

  // Text merges when the right chunk starts where the left one ends; 5 against 6 leaves a gap.
  // Unknown content carries just a length, so 4 and 6 join to 10. Anchors stay separate even when
  // equal.
  struct Case {
    RichtextChunk a, b;
    bool merges;
  } cases[] = {
      {RichtextChunk::text(0, 5), RichtextChunk::text(5, 9), true},
      {RichtextChunk::text(0, 5), RichtextChunk::text(6, 9), false},
      {RichtextChunk::unknown(4), RichtextChunk::unknown(6), true},
      {anchor, anchor, false},
      {RichtextChunk::text(0, 5), RichtextChunk::unknown(2), false},
      {RichtextChunk::move_anchor(), RichtextChunk::move_anchor(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RichtextChunk::can_merge(c.a, c.b), c.merges) << debug_string(c.a);
  RichtextChunk t = RichtextChunk::text(0, 5);
  t.merge_right(RichtextChunk::text(5, 9));
  EXPECT_EQ(t, RichtextChunk::text(0, 9));
  RichtextChunk u = RichtextChunk::unknown(4);
  u.merge_right(RichtextChunk::unknown(6));
  EXPECT_EQ(u.len(), 10u);
  EXPECT_EQ(debug_string(RichtextChunk::text(1, 4)), "RichtextChunk { value: Text(1..4) }");
  EXPECT_EQ(debug_string(anchor), "RichtextChunk { value: StyleAnchor { id: 7, anchor_type: End } }");
}

TEST(FugueSpan, StatusCountsDeletesAndSaturates) {
  Status s;
  s.add_delete_times(2);
  s.add_delete_times(-1);
  EXPECT_FALSE(s.is_active());
  s.add_delete_times(-1);
  EXPECT_TRUE(s.is_active());
  // 40,000 concurrent deletes of one element stay a delete, never wrap to alive.
  for (int i = 0; i < 40000; ++i) s.add_delete_times(1);
  EXPECT_EQ(s.delete_times, INT16_MAX);
  EXPECT_FALSE(s.is_active());
}

TEST(FugueSpan, SliceSplitAndMergeRules) {
  FugueSpan s = text_span(5, 10, 100, 0, 8);
  s.origin_left = OptCompactId::of(ID{9, 1});
  FugueSpan at0 = s.slice(0, 4);
  EXPECT_EQ(at0.origin_left, s.origin_left);
  FugueSpan at3 = s.slice(3, 8);
  // A piece cut at offset 3 follows the element just before it, so its left origin becomes counter
  // 10+3-1=12 of the span's own peer. A piece starting at 0 keeps the original origin.
  EXPECT_EQ(at3.origin_left.to_id(), (ID{5, 12}));
  EXPECT_EQ(at3.id, (IdFull{5, 103, 13}));
  EXPECT_EQ(at3.real_id.to_id(), (ID{5, 13}));
  EXPECT_EQ(at3.content, RichtextChunk::text(3, 8));

  FugueSpan left = s;
  FugueSpan right = left.split(3);
  EXPECT_EQ(left.len(), 3u);
  EXPECT_TRUE(FugueSpan::can_merge(left, right));
  FugueSpan joined = left;
  joined.merge_right(right);
  EXPECT_EQ(joined.content, s.content);
  FugueSpan front = right;
  // Prepending has to take over the left part's id and left origin; otherwise the joined span
  // would still claim to start at counter 13.
  front.merge_left(left);
  EXPECT_EQ(front.id, s.id);
  EXPECT_EQ(front.origin_left, s.origin_left);

  // Contiguous ids, but typed elsewhere: no merge.
  FugueSpan elsewhere = right;
  elsewhere.origin_left = OptCompactId::of(ID{7, 0});
  EXPECT_FALSE(FugueSpan::can_merge(left, elsewhere));
  // One side with a diff status, the other without.
  FugueSpan marked = right;
  // The status assigned here is a default one, so its mere presence is what blocks the merge.
  marked.diff_status = Status{};
  EXPECT_FALSE(FugueSpan::can_merge(left, marked));
  FugueSpan other_status = right;
  other_status.status.delete_times = 1;
  EXPECT_FALSE(FugueSpan::can_merge(left, other_status));
}

// A cut keeps what slice(0, k) keeps and hands back what slice(k, len)
// gives, at every offset, for text with and without a real id, text far
// into its arena, and content of the unknown peer.
TEST(FugueSpan, SplitMatchesSlicesAtEveryOffset) {
  FugueSpan plain = text_span(5, 10, 100, 20, 27);
  plain.origin_left = OptCompactId::of(ID{9, 1});
  plain.origin_right = OptCompactId::of(ID{9, 4});
  FugueSpan no_real = plain;
  no_real.real_id = OptCompactId::none();
  FugueSpan deleted = text_span(3, 0, 7, RichtextChunk::kMoveAnchor - 6, RichtextChunk::kMoveAnchor - 1);
  deleted.status.delete_times = 2;
  deleted.diff_status = Status{true, 0};
  FugueSpan unknown;
  unknown.id = IdFull{FugueSpan::kUnknownPeer, 0, 0};
  unknown.content = RichtextChunk::unknown(6);
  for (const FugueSpan& s : {plain, no_real, deleted, unknown}) {
    // Both ends are included, so cuts that leave an empty left or right piece are compared too.
    for (std::uint32_t k = 0; k <= s.len(); ++k) {
      FugueSpan left = s;
      FugueSpan right = left.split(k);
      // The comparison reaches as far as the fields debug_string prints; a new span field has to
      // appear there to be covered here.
      EXPECT_EQ(debug_string(left), debug_string(s.slice(0, k))) << debug_string(s) << " at " << k;
      EXPECT_EQ(debug_string(right), debug_string(s.slice(k, s.len()))) << debug_string(s) << " at " << k;
    }
  }
}

}  // namespace
}  // namespace vorn
