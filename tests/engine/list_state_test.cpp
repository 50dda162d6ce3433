/*
 * Checks a list state that keeps each value with the id of the operation that inserted it. Edits
 * reach it as direct inserts, as local operations or as diffs, and each route must leave the right
 * values and ids. Diffs are checked against the list's length before they are applied, and the
 * form that also returns an event must end in the same state as the one that doesn't. Snapshots
 * must survive decoding and encode again to the same bytes.
 */
#include "engine/state/list_state.h"

#include <gtest/gtest.h>

#include "engine/btree/btree_check.h"
#include "engine/state/state_decode.h"
#include "fault_text.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

VornValue num(std::int64_t v) { return VornValue::from_i64(v); }

std::vector<std::int64_t> nums(const ListState& s) {
  std::vector<std::int64_t> out;
  for (const auto& e : s.elems()) out.push_back(e.value.as_i64());
  return out;
}

struct ListStateTest : ::testing::Test {
  EngineArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("l", ContainerType::list()));
  ListState l{idx};

  void fill(std::int64_t n) {
    // Lamport and counter both equal the index, so an element's id tells where it was first
    // inserted.
    for (std::int64_t i = 0; i < n; ++i) l.insert(static_cast<std::size_t>(i), num(i), IdFull{1, static_cast<Lamport>(i), static_cast<Counter>(i)});
  }
  std::expected<ListState, VornError> round_trip(const ListState& s, Bytes& bytes) {
    s.encode_snapshot(bytes);
    // Splits the bytes into the list value and what follows it, the id table. decode_snapshot
    // needs both.
    auto v = decode_list_value(bytes);
    EXPECT_TRUE(v);
    return ListState::decode_snapshot(idx, v->first, v->second);
  }
};

TEST_F(ListStateTest, FormsSwitchAtFive) {
  fill(4);
  EXPECT_FALSE(l.is_tree_form());
  // The fifth element switches to the tree form, and the delete that brings the length back to
  // four switches it back.
  l.insert(2, num(9), IdFull{2, 50, 0});
  EXPECT_TRUE(l.is_tree_form());
  EXPECT_EQ(nums(l), (std::vector<std::int64_t>{0, 1, 9, 2, 3}));
  l.delete_at(0);
  EXPECT_FALSE(l.is_tree_form());
  EXPECT_EQ(nums(l), (std::vector<std::int64_t>{1, 9, 2, 3}));
  // The id has to survive both conversions along with the value.
  EXPECT_EQ(l.elems()[1].id, (IdFull{2, 50, 0}));
  EXPECT_EQ(test_support::fault_text([&] { l.insert(9, num(0), {}); }), "Index 9 out of range. The length is 4");
}

TEST_F(ListStateTest, LocalOps) {
  // One operation inserts two values starting at counter 10 and lamport 20, so the second gets
  // counter 11 and lamport 21.
  l.apply_local_op(RawOp{idx, ID{7, 10}, 20, ListInsertValues{0, {num(1), num(2)}}});
  EXPECT_EQ(l.elems()[1].id, (IdFull{7, 21, 11}));
  fill(0);
  l.apply_local_op(RawOp{idx, ID{7, 12}, 22, ListInsertValues{2, {num(3), num(4)}}});
  // {position 3, length -2} removes positions 2 and 3.
  l.apply_local_op(RawOp{idx, ID{7, 14}, 24, DeleteSpan{3, -2}});
  EXPECT_EQ(nums(l), (std::vector<std::int64_t>{1, 2}));
  // Deleting two container elements reports both.
  ContainerID a = ContainerID::normal(7, 1, ContainerType::map()), b = ContainerID::normal(7, 2, ContainerType::text());
  l.apply_local_op(RawOp{idx, ID{7, 15}, 25, ListInsertValues{1, {VornValue::from_container(a), VornValue::from_container(b)}}});
  // The list is now 1, a, b, 2, which puts b at index 2.
  EXPECT_EQ(l.get_child_index(b), (ChildIndex{std::uint64_t{2}}));
  auto r = l.apply_local_op(RawOp{idx, ID{7, 17}, 27, DeleteSpan{1, 2}});
  EXPECT_EQ(r.deleted_containers, (std::vector<ContainerID>{a, b}));
  EXPECT_FALSE(l.get_child_index(a));
}

TEST_F(ListStateTest, DiffsInEveryModeAndChecks) {
  fill(3);
  // The state has three elements. Each diff runs past the end, and the error names the position
  // where it does.
  struct Case {
    ListRawDiff diff;
    const char* error;
  } bad[] = {
      {{ListRawItem::retain(2), ListRawItem::del(2)}, "Unknown Error (list diff deletes 2 at 2 but state only has 3)"},
      {{ListRawItem::retain(4)}, "Unknown Error (list diff retains 4 items but state only has 3)"},
      {{ListRawItem::retain(3), ListRawItem::del(1)}, "Unknown Error (list diff deletes 1 at 3 but state only has 3)"},
  };
  for (const auto& c : bad) EXPECT_EQ(l.check_diff(c.diff).error().display(), c.error);

  // The values stay in the arena and the diff refers to them by range, so applying it needs the
  // same arena in its context.
  auto range = arena.alloc_values({num(10), num(11), num(12)});
  ListRawDiff diff = {ListRawItem::retain(1), ListRawItem::del(1), ListRawItem::insert_range(range.start, range.end, IdFull{3, 9, 4}),
                      ListRawItem::insert_one(VornValue::from_container(ContainerID::normal(3, 0, ContainerType::map())), IdFull{3, 12, 7})};
  EXPECT_TRUE(l.check_diff(diff));
  for (DiffMode mode : {DiffMode::Checkout, DiffMode::Import, DiffMode::ImportGreaterUpdates, DiffMode::Linear}) {
    ListState s = l;
    ListDelta ev = s.apply_diff_and_convert(diff, DiffApplyContext{&arena, mode});
    // Three elements, less one deleted, plus three from the range and one container make six.
    EXPECT_EQ(s.len(), 6u);
    // Index 3 holds the third value of the range, so 2 is added to lamport 9 and counter 4.
    EXPECT_EQ(s.elems()[3].id, (IdFull{3, 11, 6}));
    EXPECT_FALSE(ev.is_empty());
    ListState t = l;
    t.apply_diff(diff, DiffApplyContext{&arena, mode});
    EXPECT_EQ(t.elems(), s.elems());
  }
  ListState ten(idx);
  for (int i = 0; i < 10; ++i) ten.insert(static_cast<std::size_t>(i), num(i), IdFull{1, 0, i});
  std::vector<std::size_t> sizes;
  for (const auto& item : ten.to_diff(arena).items()) sizes.push_back(item.as_replace()->value.size());
  // Ten values come out as one insert of 8 and one of 2, not as a single run.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 2}));
}

TEST_F(ListStateTest, SnapshotRoundTrips) {
  // Covers an empty list, the small form and the tree form.
  for (int n : {0, 3, 40}) {
    ListState s(idx);
    // Inserting at i / 2 with three alternating peers keeps the ids from running in list order, so
    // the id table can't rely on neighbours following each other.
    for (int i = 0; i < n; ++i)
      s.insert(static_cast<std::size_t>(i / 2), num(i), IdFull{static_cast<PeerID>(1 + i % 3), static_cast<Lamport>(100 + i), i});
    Bytes bytes;
    auto back = round_trip(s, bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->elems(), s.elems());
    Bytes again;
    back->encode_snapshot(again);
    EXPECT_EQ(again, bytes);
  }
  fill(3);
  Bytes bytes;
  l.encode_snapshot(bytes);
  auto v = decode_list_value(bytes);
  // Two values are paired with a table of three ids.
  auto two = VornValue::from_list({num(0), num(1)});
  EXPECT_EQ(ListState::decode_snapshot(idx, two, v->second).error().display(),
            "Decode error: (Decode list state failed: id/value length mismatch)");
  Bytes no_table = {0x00};
  // Only the start of the message is compared, as the rest depends on why the table could not be
  // read.
  EXPECT_EQ(ListState::decode_snapshot(idx, two, no_table).error().display().rfind("Decode error: (Decode list state failed: invalid id table: ", 0), 0u);
  // Counter 2147483647 with lamport minus counter 1.
  ListState big(idx);
  // Encoding accepts this id; the refusal comes when the snapshot is decoded.
  big.insert(0, num(0), IdFull{1, 2147483648u, 2147483647});
  Bytes b;
  big.encode_snapshot(b);
  auto bv = decode_list_value(b);
  EXPECT_EQ(ListState::decode_snapshot(idx, bv->first, bv->second).error().display(),
            "Decode error: (Decode list state failed: lamport overflow)");
}

}  // namespace
}  // namespace vorn
