/*
 * Checks how ops join into runs and are cut apart again. Two ops merge when the second continues
 * the first in counter, position and content; a slice adjusts id and position to the piece it
 * keeps. The ops are built by hand on an EngineArena, and RleVec applies the same merging as they
 * are pushed. The last test pins the storage estimates.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "engine/arena/engine_arena.h"
#include "engine/op/op.h"
#include "engine/rle/rle_vec.h"

namespace vorn {
namespace {

constexpr PeerID kOpPeer = 7;

// k is the lowest counter of the span, whichever way it runs; a negative len deletes from pos
// towards the front, as backspaces do.
DeleteSpanWithId del_span(Counter k, std::int64_t pos, std::int64_t len) { return {ID{kOpPeer, k}, DeleteSpan{pos, len}}; }

TEST(ListOp, TextInsertsMergeWhenContiguous) {
  EngineArena arena;
  auto a = arena.alloc_str("x");
  auto b = arena.alloc_str("y");
  // One character at position 3 is continued by an insert at 4, while an insert at 5 leaves a gap.
  ListOp first = ListInsertText{a.slice, a.unicode_start, 1, 3};
  ListOp adjacent = ListInsertText{b.slice, b.unicode_start, 1, 4};
  ListOp apart = ListInsertText{b.slice, b.unicode_start, 1, 5};
  EXPECT_TRUE(first.can_merge(adjacent));
  EXPECT_FALSE(first.can_merge(apart));
  first.merge(adjacent);
  EXPECT_EQ(first.atom_len(), 2u);
  EXPECT_EQ(first.get<ListInsertText>()->slice.as_chars(), "xy");
}

TEST(ListOp, DeleteRunsMerge) {
  // A span of length 1 can grow in either direction, as the first two rows show. In the fourth row
  // the backward run from 5 covers 5 and 4, so a delete at 3 with counter 11 extends it to length
  // -3. In the last row the first span ends before counter 12, so 13 leaves a hole.
  struct Case {
    DeleteSpanWithId a, b;
    bool merges;
    DeleteSpanWithId want;
  } cases[] = {
      // two forward deletes at 5 of counters 10 then 11
      {del_span(10, 5, 1), del_span(11, 5, 1), true, del_span(10, 5, 2)},
      // two backspaces at 5 then 4 of counters 11 then 10
      {del_span(11, 5, 1), del_span(10, 4, 1), true, del_span(10, 5, -2)},
      {del_span(10, 5, 2), del_span(12, 5, 1), true, del_span(10, 5, 3)},
      {del_span(12, 5, -2), del_span(11, 3, 1), true, del_span(11, 5, -3)},
      {del_span(10, 5, 1), del_span(11, 5, 3), true, del_span(10, 5, 4)},
      {del_span(10, 5, 1), del_span(12, 6, 1), false, {}},
      {del_span(10, 5, 2), del_span(13, 5, 1), false, {}},
  };
  for (const auto& c : cases) {
    ListOp x = c.a;
    ListOp y = c.b;
    ASSERT_EQ(x.can_merge(y), c.merges);
    if (!c.merges) continue;
    x.merge(y);
    EXPECT_EQ(*x.get<DeleteSpanWithId>(), c.want);
  }
  // Counter and position are those of the first row above, which merges, so the peer alone rules
  // it out.
  DeleteSpanWithId other_peer{ID{kOpPeer + 1, 11}, DeleteSpan{5, 1}};
  EXPECT_FALSE(ListOp(del_span(10, 5, 1)).can_merge(ListOp(other_peer)));
}

TEST(ListOp, Slices) {
  // The run deletes positions 7, 6 and 5 with counters 22, 21 and 20. Dropping its first step
  // removes the highest counter, so the rest starts at position 6 and keeps 20 as its lowest.
  ListOp back = del_span(20, 7, -3);
  EXPECT_EQ(*back.slice(1, 3).get<DeleteSpanWithId>(), del_span(20, 6, -2));
  EXPECT_EQ(*back.slice(0, 1).get<DeleteSpanWithId>(), del_span(22, 7, -1));
  // Forward, the position stays at 7, since the text closes up after each delete, and the start
  // counter moves to 21.
  ListOp fwd = del_span(20, 7, 3);
  EXPECT_EQ(*fwd.slice(1, 3).get<DeleteSpanWithId>(), del_span(21, 7, 2));

  ListOp unknown = ListInsert{SliceRange::unknown(5), 0};
  auto cut = unknown.slice(2, 4);
  EXPECT_TRUE(cut.get<ListInsert>()->slice.is_unknown());
  EXPECT_EQ(cut.atom_len(), 2u);
  ListOp known = ListInsert{SliceRange{10, 15}, 3};
  EXPECT_EQ(known.slice(1, 3).get<ListInsert>()->slice, (SliceRange{11, 13}));
  EXPECT_EQ(known.slice(1, 3).get<ListInsert>()->pos, 4u);

  EngineArena arena;
  // The é takes two bytes in UTF-8, which tells a cut by character from a cut by byte.
  auto s = arena.alloc_str("héllo");
  ListOp text = ListInsertText{s.slice, 0, 5, 0};
  auto mid = text.slice(1, 3);
  EXPECT_EQ(mid.get<ListInsertText>()->slice.as_chars(), "él");
  EXPECT_EQ(mid.get<ListInsertText>()->unicode_start, 1u);

  ListOp set = ListSet{IdLp{kOpPeer, 1}, VornValue::from_i64(3)};
  EXPECT_EQ(set.slice(0, 1), set);
  EXPECT_THROW(set.slice(0, 2), Fault);
}

TEST(Op, RunsOfTypingBecomeOneOp) {
  EngineArena arena;
  ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));
  RleVec<Op> ops;
  for (int i = 0; i < 4; ++i) {
    auto s = arena.alloc_str("a");
    ops.push(Op{ListInsertText{s.slice, s.unicode_start, 1, static_cast<std::uint32_t>(i)}, i, text});
  }
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].atom_len(), 4u);
  // Counter 4 follows on from the run, yet a map write cannot join a text insert.
  Op m{MapSet{InternalString("k"), VornValue::from_i64(1)}, 4, text};
  EXPECT_FALSE(ops[0].can_merge(m));
}

// The first op is built in place, every later one pushed: the runs come out
// as push makes them.
TEST(Op, PushMadeMergesAndAppendsAsPushDoes) {
  EngineArena arena;
  ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));
  ContainerIdx map = arena.register_container(ContainerID::root("m", ContainerType::map()));
  auto typed = [&](Counter at, std::uint32_t pos) {
    auto s = arena.alloc_str("a");
    return Op{ListInsertText{s.slice, s.unicode_start, 1, pos}, at, text};
  };
  // Braced initialisers are evaluated left to right, so the arena strings lie in op order. The
  // runs are counters 0 to 1, the map write at 2, 3 to 4, and 5, which jumps to position 9 instead
  // of 4: four ops.
  const std::vector<Op> seq = {typed(0, 0), typed(1, 1), Op{MapSet{InternalString("k"), VornValue::from_i64(1)}, 2, map},
                               typed(3, 2), typed(4, 3), typed(5, 9)};
  RleVec<Op> pushed, made;
  for (const Op& op : seq) {
    const bool merged = pushed.push(op);
    EXPECT_EQ(made.push_made([&] { return op; }), merged) << op.counter;
  }
  ASSERT_EQ(made.size(), 4u);
  EXPECT_TRUE(std::ranges::equal(made.items(), pushed.items()));
}

TEST(Op, StorageEstimate) {
  EngineArena arena;
  ContainerIdx list = arena.register_container(ContainerID::root("l", ContainerType::list()));
  ContainerIdx text = arena.register_container(ContainerID::root("t", ContainerType::text()));
  ContainerIdx map = arena.register_container(ContainerID::root("m", ContainerType::map()));
  // The container's type matters as well as the op: three elements cost 12 in a list and 3 in a
  // text, and the same insert on a map throws.
  EXPECT_EQ((Op{ListInsert{SliceRange{0, 3}, 0}, 0, list}).estimate_storage_size(), 12u);
  EXPECT_EQ((Op{ListInsert{SliceRange{0, 3}, 0}, 0, text}).estimate_storage_size(), 3u);
  EXPECT_EQ((Op{ListOp(del_span(0, 0, 4)), 0, list}).estimate_storage_size(), 8u);
  EXPECT_EQ((Op{MapSet{InternalString("k"), std::nullopt}, 0, map}).estimate_storage_size(), 3u);
  EXPECT_EQ((Op{FutureContent(FutureCounter{1.0}), 0, map}).estimate_storage_size(), 4u);
  EXPECT_THROW((Op{ListInsert{SliceRange{0, 3}, 0}, 0, map}).estimate_storage_size(), Fault);
}

}  // namespace
}  // namespace vorn
