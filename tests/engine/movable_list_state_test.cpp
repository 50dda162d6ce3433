/*
 * Checks the state of a list whose items can be moved and overwritten, through local operations,
 * diffs and snapshots. The state keeps slots apart from elements: a move applied from a diff binds
 * an element to a new slot and leaves the old one behind, invisible, and a set replaces the value
 * under the same element ID. The fixture's `abc` supplies three known elements that the tests
 * address by peer and lamport. Snapshot tests compare exact bytes, round trips and decode errors,
 * including a bound on how many invisible slots a small input may claim.
 */
#include "engine/state/movable_list_state.h"

#include <gtest/gtest.h>

#include "engine/columnar/columnar.h"
#include "engine/columnar/rle.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/state_decode.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

VornValue str(const char* s) { return VornValue::from_str(s); }

// Keeps the returned list in a local so that the reference from `as_list` stays valid during the
// loop. It works only while every visible item is a string.
std::vector<std::string> values(const MovableListState& s) {
  std::vector<std::string> out;
  VornValue all = s.get_value();
  for (const auto& v : all.as_list()) out.push_back(v.as_string());
  return out;
}

// (from_move, index, inserted or deleted) per change of an event delta.
std::string describe(const ListDelta& d) {
  // The text form has `r2` for two items kept, `I` or `M` before a value inserted or moved in, and
  // `d1` for one item deleted. Within a replace, the insertions are written before the deletion.
  std::string out;
  for (const auto& item : d.items()) {
    if (const auto* r = item.as_retain()) {
      out += "r" + std::to_string(r->len) + " ";
    } else {
      const auto* p = item.as_replace();
      for (const auto& v : p->value) out += std::string(p->attr.from_move ? "M" : "I") + v.to_value().as_string() + " ";
      if (p->delete_ > 0) out += "d" + std::to_string(p->delete_) + " ";
    }
  }
  return out;
}

// The member order matters: `idx` is registered in `arena`, and `m` is built from `idx`, so each
// must be initialised after the one it uses.
struct MovableListTest : ::testing::Test {
  EngineArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("ml", ContainerType::movable_list()));
  MovableListState m{idx};

  // [A, B, C] inserted by peer 1 at counter 0, lamport 0.
  void abc() { m.apply_local_op(RawOp{idx, ID{1, 0}, 0, ListInsertValues{0, {str("A"), str("B"), str("C")}}}); }
  // Encodes into the caller's buffer so that the test can inspect the bytes afterwards. The
  // decoded pair holds the visible values and the remaining state bytes, which are passed on
  // separately. EXPECT is used because ASSERT needs a function that returns void.
  std::expected<MovableListState, VornError> round_trip(const MovableListState& s, Bytes& bytes) {
    s.encode_snapshot(bytes);
    auto v = decode_movable_list_value(bytes);
    EXPECT_TRUE(v);
    return MovableListState::decode_snapshot(idx, v->first, v->second);
  }
};

TEST_F(MovableListTest, LocalOps) {
  abc();
  EXPECT_EQ(values(m), (std::vector<std::string>{"A", "B", "C"}));
  // The target index counts positions after the item is taken out: A leaves index 0 and lands at
  // 2, behind B and C.
  m.apply_local_op(RawOp{idx, ID{1, 3}, 3, ListMove{0, IdLp{1, 0}, 2}});
  EXPECT_EQ(values(m), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(m.slot_count(), 3u);  // a local move leaves no invisible slot
  ContainerID child = ContainerID::normal(1, 9, ContainerType::map());
  // `IdLp{1, 1}` names the element that was inserted as B, wherever it is now. After the move it
  // sits first, which is why the child is found at index 0.
  m.apply_local_op(RawOp{idx, ID{1, 4}, 4, ListSet{IdLp{1, 1}, VornValue::from_container(child)}});
  EXPECT_EQ(m.get_child_index(child), (ChildIndex{std::uint64_t{0}}));
  // Overwriting an item that held a container reports the container as deleted and drops it from
  // the child lookup.
  auto r = m.apply_local_op(RawOp{idx, ID{1, 5}, 5, ListSet{IdLp{1, 1}, str("b")}});
  EXPECT_EQ(r.deleted_containers, (std::vector<ContainerID>{child}));
  EXPECT_FALSE(m.get_child_index(child));
  // Removes two items from index 1, here C and A, so only the overwritten element remains.
  m.apply_local_op(RawOp{idx, ID{1, 6}, 6, DeleteSpan{1, 2}});
  EXPECT_EQ(values(m), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(m.is_state_empty());
}

TEST_F(MovableListTest, DiffMovesAndTheirEvents) {
  abc();
  // A new slot at the front, C moved onto it without a value change.
  MovableListInnerDelta front;
  // The diff has two halves that must agree: the list part creates a slot with peer 2, lamport 10,
  // and the element part binds C to that same ID. The `false` says that the value is not updated,
  // so the null beside it is ignored and C keeps its text.
  front.list = {{MovableListDiffItem::Kind::Insert, 0, {IdFull{2, 10, 0}}}};
  front.elements[IdLp{1, 2}] = ElementDelta{IdLp{2, 10}, VornValue::null(), false, std::nullopt};
  MovableListState s = m;
  EXPECT_EQ(describe(s.apply_diff_and_convert(front, DiffApplyContext{&arena, DiffMode::Checkout})), "MC r2 d1 ");
  EXPECT_EQ(values(s), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(s.slot_count(), 4u);  // the old slot stays, invisible
  // A slot after C, A moved onto it.
  MovableListInnerDelta back;
  // Retains the three existing slots before inserting, so the new one ends up behind C. The event
  // deletes A at the front, keeps B and C, and inserts A as a move.
  back.list = {{MovableListDiffItem::Kind::Retain, 3, {}}, {MovableListDiffItem::Kind::Insert, 0, {IdFull{2, 10, 0}}}};
  back.elements[IdLp{1, 0}] = ElementDelta{IdLp{2, 10}, VornValue::null(), false, std::nullopt};
  MovableListState t = m;
  EXPECT_EQ(describe(t.apply_diff_and_convert(back, DiffApplyContext{&arena, DiffMode::Checkout})), "d1 r2 MA ");
  // Moving onto the slot it already has: nothing.
  MovableListInnerDelta still;
  // `IdLp{1, 0}` is both A's element ID and the ID of the slot it was inserted with, so this binds
  // A to where it already is.
  still.elements[IdLp{1, 0}] = ElementDelta{IdLp{1, 0}, VornValue::null(), false, std::nullopt};
  EXPECT_TRUE(m.apply_diff_and_convert(still, DiffApplyContext{&arena, DiffMode::Import}).is_empty());
  // A delete over invisible slots only: no event, the slots go.
  MovableListInnerDelta drop;
  // In `s` the first slot now holds C, so deleting one slot takes away one visible item.
  drop.list = {{MovableListDiffItem::Kind::Delete, 1, {}}};
  EXPECT_EQ(describe(s.apply_diff_and_convert(drop, DiffApplyContext{&arena, DiffMode::Checkout})), "d1 ");
}

// Concurrent sets and moves: an older one from the diff loses wherever
// writers are compared, ImportGreaterUpdates included.
TEST_F(MovableListTest, OlderSetsAndMovesLoseWhereWritersAreCompared) {
  abc();
  // Gives B a value written by peer 5 at lamport 8. The diff below brings one from lamport 7,
  // which loses in the import modes but is applied by Checkout and Linear, where the diff is taken
  // as it is.
  m.apply_local_op(RawOp{idx, ID{5, 3}, 8, ListSet{IdLp{1, 1}, str("new")}});
  struct Case {
    DiffMode mode;
    bool applied;
  } cases[] = {{DiffMode::Import, false}, {DiffMode::ImportGreaterUpdates, false}, {DiffMode::Checkout, true}, {DiffMode::Linear, true}};
  for (const auto& c : cases) {
    MovableListState s = m;
    MovableListInnerDelta d;
    // No position is given, so the element stays in its slot and only its value is in question.
    d.elements[IdLp{1, 1}] = ElementDelta{std::nullopt, str("old"), true, IdLp{2, 7}};
    ListDelta ev = s.apply_diff_and_convert(d, DiffApplyContext{&arena, c.mode});
    EXPECT_EQ(values(s)[1], c.applied ? "old" : "new") << static_cast<int>(c.mode);
    EXPECT_EQ(ev.is_empty(), !c.applied);

    MovableListState t = m;
    // Moves A to the end at lamport 9, against a diff that puts it in front at lamport 3. A is
    // first afterwards exactly when the older move was applied.
    t.apply_local_op(RawOp{idx, ID{5, 4}, 9, ListMove{0, IdLp{1, 0}, 2}});
    MovableListInnerDelta mv;
    mv.list = {{MovableListDiffItem::Kind::Insert, 0, {IdFull{2, 3, 20}}}};
    mv.elements[IdLp{1, 0}] = ElementDelta{IdLp{2, 3}, VornValue::null(), false, std::nullopt};
    t.apply_diff(mv, DiffApplyContext{&arena, c.mode});
    EXPECT_EQ(values(t).front() == "A", c.applied) << static_cast<int>(c.mode);
  }
  // Setting the value it already has changes nothing.
  MovableListInnerDelta same;
  // The writer ID is compared with nothing here: because the value is equal, no event results and
  // the stored ID stays at peer 5, lamport 8, although the diff names a later one.
  same.elements[IdLp{1, 1}] = ElementDelta{std::nullopt, str("new"), true, IdLp{9, 99}};
  EXPECT_TRUE(m.apply_diff_and_convert(same, DiffApplyContext{&arena, DiffMode::Checkout}).is_empty());
  EXPECT_EQ(m.elements().at(IdLp{1, 1}).value_id, (IdLp{5, 8}));
}

TEST_F(MovableListTest, SnapshotBytesAndRoundTrips) {
  Bytes empty;
  auto back_empty = round_trip(m, empty);
  ASSERT_TRUE(back_empty) << back_empty.error().display();
  EXPECT_TRUE(back_empty->is_state_empty());

  // A single item with counter 5 and lamport 9 keeps the expected bytes short enough to build by
  // hand.
  MovableListState one(idx);
  one.apply_local_op(RawOp{idx, ID{3, 5}, 9, ListInsertValues{0, {VornValue::from_i64(1)}}});
  Bytes bytes;
  one.encode_snapshot(bytes);
  Bytes expected = {0x01};
  serialize_value(VornValue::from_i64(1), expected);
  expected.insert(expected.end(), {0x01, 3, 0, 0, 0, 0, 0, 0, 0, 0x04});
  // The writer appends to `expected`, so the tables have to be written in the same order in which
  // the snapshot stores them.
  SerialWriter w(expected);
  {
    // There are two rows for one item, because a sentinel row comes first. Both have zero
    // invisible slots after them.
    DeltaRleEncoder inv;
    inv.push(std::uint64_t{0});
    inv.push(std::uint64_t{0});
    BoolRleEncoder a, b;
    for (int i = 0; i < 2; ++i) {
      a.push(true);
      b.push(true);
    }
    Bytes items[] = {inv.finish(), a.finish(), b.finish()};
    write_columnar_table(w, items);
    // The ID table has just one row, for the real item. Its last column stores lamport minus
    // counter, here 9 - 5 = 4.
    DeltaRleEncoder p, c, l;
    p.push(std::uint64_t{0});
    c.push(std::int32_t{5});
    l.push(std::int32_t{4});
    Bytes ids[] = {p.finish(), c.finish(), l.finish()};
    write_columnar_table(w, ids);
    Bytes none[] = {Bytes{}, Bytes{}};
    write_columnar_table(w, none);
    write_columnar_table(w, none);
  }
  EXPECT_EQ(bytes, expected);

  abc();
  // Prepares a state that takes more than the short form: C's value has a different writer, and B
  // sits in a slot that was not created with it and leaves an invisible one behind.
  m.apply_local_op(RawOp{idx, ID{4, 0}, 10, ListSet{IdLp{1, 2}, str("c")}});
  MovableListInnerDelta mv;
  mv.list = {{MovableListDiffItem::Kind::Insert, 0, {IdFull{2, 11, 3}}}};
  mv.elements[IdLp{1, 1}] = ElementDelta{IdLp{2, 11}, VornValue::null(), false, std::nullopt};
  m.apply_diff(mv, DiffApplyContext{&arena, DiffMode::Checkout});  // leaves an invisible slot
  Bytes full;
  auto back = round_trip(m, full);
  ASSERT_TRUE(back) << back.error().display();
  Bytes again;
  // Encoding the decoded state must give identical bytes, which also covers details that `values`
  // does not show, such as slot and writer IDs.
  back->encode_snapshot(again);
  EXPECT_EQ(again, full);
  EXPECT_EQ(values(*back), values(m));

  auto v = decode_movable_list_value(full);
  // The state bytes describe three visible items. Four values leave one unused and two leave one
  // missing, and both must be reported rather than padded or cut.
  std::vector<VornValue> more = v->first.as_list(), fewer = more;
  more.push_back(str("x"));
  fewer.pop_back();
  EXPECT_EQ(MovableListState::decode_snapshot(idx, VornValue::from_list(more), v->second).error().display(),
            "Decode error: (Decode movable list state failed: unused list value)");
  EXPECT_EQ(MovableListState::decode_snapshot(idx, VornValue::from_list(fewer), v->second).error().display(),
            "Decode error: (Decode movable list state failed: missing list value)");
  EXPECT_EQ(MovableListState::decode_snapshot(idx, str("x"), v->second).error().display(),
            "Decode error: (Decode movable list state failed: value is not a list)");
}


// A state whose sentinel claims n invisible slots, their ids one run each
// column: a few bytes, however large n is.
Bytes invisible_run_state(std::uint64_t n) {
  Bytes out = {0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x04};
  SerialWriter w(out);
  // Writes one run by hand: a repeat count followed by the repeated value. The count is stored as
  // signed, so the largest 64-bit claim goes in as -1.
  auto run = [](std::uint64_t count, i128 v) {
    Bytes col;
    SerialWriter c(col);
    c.i64(static_cast<std::int64_t>(count));
    c.i128_(v);
    return col;
  };
  BoolRleEncoder a, b;
  a.push(true);
  b.push(true);
  // A single row, the sentinel, carries the whole claim of `n` invisible slots. There are no
  // visible items, so callers pass an empty value list.
  Bytes items[] = {run(1, static_cast<i128>(n)), a.finish(), b.finish()};
  write_columnar_table(w, items);
  // The columns hold differences between rows, so a run of ones makes the counters climb by one
  // while the peer and lamport columns stay at a constant 0.
  Bytes ids[] = {run(n, 0), run(n, 1), run(n, 0)};  // counters 1, 2, ... and lamport = counter
  write_columnar_table(w, ids);
  Bytes none[] = {Bytes{}, Bytes{}};
  write_columnar_table(w, none);
  write_columnar_table(w, none);
  return out;
}

// The claimed count comes from the input and may be far larger than the data behind it, so
// decoding must return an error for an excessive claim. Here 100,000 slots load from a few bytes
// and 1,048,577 do not.
TEST_F(MovableListTest, InvisibleSlotsAreBoundedByTheStateBytes) {
  struct Case {
    std::uint64_t claimed;
    bool accepted;
  } cases[] = {{3, true}, {100'000, true}, {(std::uint64_t{1} << 20) + 1, false},
               {1'000'000'000, false}, {~std::uint64_t{0}, false}};
  for (const auto& c : cases) {
    Bytes state = invisible_run_state(c.claimed);
    auto r = MovableListState::decode_snapshot(idx, VornValue::from_list({}), state);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().display();
      // The count equals the claim exactly, so the sentinel itself is not a slot, and none of the
      // slots is visible.
      EXPECT_EQ(r->slot_count(), c.claimed);
      EXPECT_EQ(r->len(), 0u);
      // Its own encoding packs the runs as tightly and still loads.
      Bytes again;
      r->encode_snapshot(again);
      auto v = decode_movable_list_value(again);
      ASSERT_TRUE(v);
      ASSERT_TRUE(MovableListState::decode_snapshot(idx, v->first, v->second)) << c.claimed;
    } else {
      ASSERT_FALSE(r) << c.claimed;
      EXPECT_EQ(r.error().display(),
                "Decode error: (Decode movable list state failed: invalid invisible list item id: more slots than "
                "the state's bytes can hold)");
    }
  }
}

}  // namespace
}  // namespace vorn
