/*
 * Exercises the free functions that pick the right state type for a container and forward to it. A
 * state is created from the type held in its index, takes an op or a diff, and is read back as a
 * value or through a snapshot. Decoding must refuse input that does not fit the container's kind,
 * and a decoded text must encode to the same bytes again.
 */
#include "engine/state/container_state.h"

#include <gtest/gtest.h>

#include "engine/state/state_decode.h"
#include "style_config.h"

namespace vorn {
namespace {

using test_support::config;

// Made from a bare number with no arena behind it, which is enough where only the type decides the
// outcome.
ContainerIdx idx_of(ContainerType t, std::uint32_t i = 1) { return ContainerIdx::from_index_and_type(i, t); }

TEST(ContainerStateDispatch, KindsInOrderAndTheirEmptyStates) {
  struct Case {
    ContainerType type;
    // The position of the state type in the variant, so reordering the alternatives breaks this
    // test.
    std::size_t index;
    // A new counter and a new unknown state both report that they are not empty, unlike the other
    // kinds.
    bool empty;
  };
  const Case cases[] = {
      {ContainerType::list(), 0, true},  {ContainerType::movable_list(), 1, true}, {ContainerType::map(), 2, true},
      {ContainerType::text(), 3, true},  {ContainerType::tree(), 4, true},         {ContainerType::counter(), 5, false},
      {ContainerType::unknown(9), 6, false},
  };
  for (const Case& c : cases) {
    ContainerState s = create_container_state(idx_of(c.type), config());
    EXPECT_EQ(s.index(), c.index);
    EXPECT_EQ(state_idx(s), idx_of(c.type));
    EXPECT_EQ(is_state_empty(s), c.empty) << c.index;
  }
}

TEST(ContainerStateDispatch, CounterDiffAndTextChildIndex) {
  ContainerState s = CounterState(idx_of(ContainerType::counter()), 1.0);
  DiffApplyContext ctx;
  // The event carries the change and not the total: 1.0 plus 2.5 leaves 3.5 in the state, but the
  // event says 2.5.
  Diff ev = apply_diff_and_convert(s, CounterInternalDiff{2.5}, ctx);
  EXPECT_EQ(std::get<CounterDiff>(ev).value, 2.5);
  EXPECT_EQ(get_value(s), VornValue::from_double(3.5));

  ContainerState text = create_container_state(idx_of(ContainerType::text()), config());
  EXPECT_FALSE(get_child_index(text, ContainerID::normal(1, 2, ContainerType::map())).has_value());
}

TEST(ContainerStateDispatch, TextSnapshotThroughTheDispatch) {
  ContainerState s = create_container_state(idx_of(ContainerType::text()), config());
  AppendOnlyBytes buf;
  buf.push_str("hi");
  Op op{OpContent(ListOp(ListInsertText{buf.slice(0, 2), 0, 2, 0})), 0, idx_of(ContainerType::text())};
  // The raw op's content is a counter increment, so the "hi" read back below can only have come
  // from `op`.
  RawOp raw{idx_of(ContainerType::text()), ID{5, 0}, 0, CounterIncrement{}};
  ASSERT_TRUE(apply_local_op(s, raw, op));
  kestrane::base::Bytes out;
  encode_snapshot(s, out);
  // A text snapshot is split into its value and the remaining state bytes, and decode_snapshot
  // needs both. The last check passes the value with no state bytes and must be refused.
  auto v = decode_text_value(out);
  ASSERT_TRUE(v);
  auto back = decode_snapshot(idx_of(ContainerType::text()), v->first, v->second, config());
  ASSERT_TRUE(back);
  EXPECT_EQ(get_value(*back), VornValue::from_string("hi"));
  kestrane::base::Bytes again;
  encode_snapshot(*back, again);
  EXPECT_EQ(again, out);
  auto bad = decode_snapshot(idx_of(ContainerType::text()), VornValue::from_string("hi"), kestrane::base::ByteView{}, config());
  EXPECT_FALSE(bad);
}

// A run of the column codec can claim billions of values in a few bytes;
// the decoder stops at what the snapshot can hold instead of allocating.
TEST(ContainerStateDispatch, HugeRunsInATreeSnapshotAreRefused) {
  const kestrane::base::Bytes state = {0x00, 0x0b, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0xfc, 0xff, 0xff, 0xff, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x00, 0x04, 0x76, 0x0a, 0x0a, 0x0a, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x06, 0x06, 0x06, 0x06, 0x02, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x16, 0x06, 0x06, 0x06, 0x06, 0x00, 0x06, 0x06, 0x06, 0x06, 0x16, 0x06, 0x06, 0x06, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto r = decode_snapshot(idx_of(ContainerType::tree()), VornValue::null(), state, config());
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vorn
