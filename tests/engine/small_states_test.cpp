// Counter and unknown-kind container states.

#include <gtest/gtest.h>

#include "engine/state/counter_state.h"
#include "engine/state/unknown_state.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

// Drives counter and unknown-kind states directly, with no document around them: the counter
// through ops, diffs and its snapshot bytes, the unknown kind through a decode and encode that
// must agree. The counter tests share this index, so op, state and decoded copy name one
// container.
ContainerIdx counter_idx() { return ContainerIdx::from_index_and_type(3, ContainerType::counter()); }

TEST(CounterState, OpsDiffsAndEvents) {
  EngineArena arena;
  CounterState c(counter_idx(), 1.5);
  RawOp op{counter_idx(), ID{1, 0}, 0, CounterIncrement{-2.0}};
  EXPECT_TRUE(c.apply_local_op(op).deleted_containers.empty());
  EXPECT_EQ(c.get_value(), VornValue::from_double(-0.5));
  // The mode must not change the arithmetic: the event carries the change, 3.0, while the state
  // holds the total, 10.0 + 3.0 = 13.0.
  for (DiffMode mode : {DiffMode::Checkout, DiffMode::Import, DiffMode::ImportGreaterUpdates, DiffMode::Linear}) {
    CounterState s(counter_idx(), 10.0);
    CounterDiff ev = s.apply_diff_and_convert(CounterInternalDiff{3.0}, DiffApplyContext{&arena, mode});
    EXPECT_EQ(ev.value, 3.0);
    EXPECT_EQ(s.to_diff().value, 13.0);
    s.apply_diff(CounterInternalDiff{-13.0}, DiffApplyContext{&arena, mode});
    EXPECT_EQ(s.value(), 0.0);
    // A counter back at zero still counts as non-empty.
    EXPECT_FALSE(s.is_state_empty());
  }
}

TEST(CounterState, SnapshotBytes) {
  Bytes one;
  CounterState(counter_idx(), 1.0).encode_snapshot(one);
  // 1.0 is the double 0x3FF0000000000000, written low byte first, so F0 3F comes last.
  EXPECT_EQ(one, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}));
  auto v = CounterState::decode_value(one);
  ASSERT_TRUE(v);
  auto back = CounterState::decode_snapshot(counter_idx(), *v, {});
  ASSERT_TRUE(back);
  Bytes again;
  back->encode_snapshot(again);
  EXPECT_EQ(again, one);
  // No bytes at all read as zero, but a cut-off double is an error.
  EXPECT_EQ(*CounterState::decode_value({}), VornValue::from_double(0.0));
  EXPECT_EQ(CounterState::decode_value(Bytes{1, 2, 3}).error().display(), "Decode error: (Decode counter value failed)");
  // The number travels in the value, so even one extra state byte is refused.
  Bytes zero = {0x00};
  EXPECT_EQ(CounterState::decode_snapshot(counter_idx(), *v, zero).error().display(),
            "Decode error: (Decode counter state failed)");
}

// A container made by a newer peer keeps its bytes through decode and encode.
TEST(UnknownState, WritesItsStoredBytesBack) {
  ContainerIdx idx = ContainerIdx::from_index_and_type(1, ContainerType::unknown(9));
  Bytes stored = {0x03, 0x10, 0x20, 0x30, 0xFF};
  UnknownState s = UnknownState::decode_snapshot(idx, VornValue::null(), stored);
  Bytes out;
  s.encode_snapshot(out);
  EXPECT_EQ(out, stored);
  EXPECT_FALSE(s.is_state_empty());
  EXPECT_TRUE(s.get_value().is_null());
  EXPECT_FALSE(s.get_child_index(ContainerID::root("x", ContainerType::map())));
  Bytes empty;
  // Built without stored bytes, the state writes none.
  UnknownState(idx).encode_snapshot(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vorn
