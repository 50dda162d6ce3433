/*
 * Checks how a map state settles competing writes, keeps deleted keys and survives encoding. Local
 * ops and diffs both write entries tagged with a lamport and a peer, and the apply mode decides
 * whether that tag is compared with the stored one. A deletion stays as an entry without a value,
 * while a removal marker takes the entry out, and several checks turn on this difference.
 * Snapshots are read in two steps, the value map first and then the remaining state bytes.
 */
#include "engine/state/map_state.h"

#include <gtest/gtest.h>

#include "base/varint.h"
#include "engine/columnar/serial.h"
#include "engine/encoding/value_codec.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

// The index must be registered before the map state is built from it, so the order of the members
// matters.
struct MapStateTest : ::testing::Test {
  EngineArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("m", ContainerType::map()));
  MapState m{idx};

  // The op counter is fixed at 0, so writes differ only by lamport and peer. Passing no value
  // records a deletion.
  void set(std::string_view key, std::optional<VornValue> v, Lamport lamport, PeerID peer) {
    m.apply_local_op(RawOp{idx, ID{peer, 0}, lamport, MapSet{InternalString(key), std::move(v)}});
  }
  // Passing no MapValue makes a removal marker, which is not the same as a MapValue that holds no
  // value.
  static MapInternalDiff one(std::string_view key, std::optional<MapValue> v) {
    MapInternalDiff d;
    d.updated.emplace(InternalString(key), std::move(v));
    return d;
  }
  // Encode, decode through the value reader, encode again.
  std::pair<Bytes, std::expected<MapState, VornError>> round_trip(const MapState& s) {
    Bytes b;
    s.encode_snapshot(b);
    SerialReader r(b);
    // Moves the reader past the value map. Only after this does rest() return the state bytes that
    // decode_snapshot expects.
    auto value = decode_value_map(r);
    EXPECT_TRUE(value);
    return {b, MapState::decode_snapshot(idx, *value, r.rest())};
  }
};

TEST_F(MapStateTest, ConcurrentWritesByModeAndEvents) {
  set("k", VornValue::from_i64(1), 5, 9);
  // (5, 7) loses to (5, 9) where writers are compared; checkout and linear overwrite.
  struct Case {
    DiffMode mode;
    bool applied;
  } cases[] = {{DiffMode::Import, false},
               {DiffMode::ImportGreaterUpdates, false},
               {DiffMode::Checkout, true},
               {DiffMode::Linear, true}};
  for (const auto& c : cases) {
    // Each mode works on a fresh copy, so a write applied under one mode cannot influence the
    // next.
    MapState s = m;
    MapDelta ev = s.apply_diff_and_convert(one("k", MapValue{VornValue::from_i64(2), 5, 7}), DiffApplyContext{&arena, c.mode});
    EXPECT_EQ(ev.updated.size(), c.applied ? 1u : 0u);
    EXPECT_EQ(*s.get("k"), VornValue::from_i64(c.applied ? 2 : 1));
  }
  // An equal writer is applied and reported.
  MapDelta same = m.apply_diff_and_convert(one("k", MapValue{VornValue::from_i64(3), 5, 9}), DiffApplyContext{&arena, DiffMode::Import});
  ASSERT_EQ(same.updated.size(), 1u);
  // IdLp takes the peer first and the lamport second, the reverse of the MapValue above.
  EXPECT_EQ(same.updated.begin()->second.idlp, (IdLp{9, 5}));
  // Removal markers only in checkout; the event carries lamport u32::MAX.
  MapDelta gone = m.apply_diff_and_convert(one("k", std::nullopt), DiffApplyContext{&arena, DiffMode::Checkout});
  EXPECT_FALSE(gone.updated.begin()->second.value);
  EXPECT_EQ(gone.updated.begin()->second.idlp, (IdLp{0, UINT32_MAX}));
  // The marker leaves no trace of the key, unlike the deletion in the next test.
  EXPECT_TRUE(m.is_state_empty());
}

TEST_F(MapStateTest, DeletedKeysAndChildren) {
  ContainerID child = ContainerID::normal(4, 1, ContainerType::list());
  set("c", VornValue::from_container(child), 1, 4);
  EXPECT_EQ(m.get_child_index(child), (ChildIndex{InternalString("c")}));
  auto r = m.apply_local_op(RawOp{idx, ID{4, 2}, 2, MapSet{InternalString("c"), VornValue::from_str("plain")}});
  // Overwriting the key reports the container it held, and the child can no longer be looked up.
  EXPECT_EQ(r.deleted_containers, (std::vector<ContainerID>{child}));
  EXPECT_FALSE(m.get_child_index(child));
  set("c", std::nullopt, 3, 4);
  // The deleted key is hidden from the value, yet it still counts as state and still appears in
  // the full diff, without a value.
  EXPECT_TRUE(m.get_value().as_map().entries.empty());
  EXPECT_FALSE(m.is_state_empty());
  MapDelta all = m.to_diff(arena);
  ASSERT_EQ(all.updated.size(), 1u);
  EXPECT_FALSE(all.updated.begin()->second.value);
  // A container value in a diff is reported as its handler.
  MapDelta ev = m.apply_diff_and_convert(one("d", MapValue{VornValue::from_container(child), 9, 1}),
                                         DiffApplyContext{&arena, DiffMode::Import});
  EXPECT_TRUE(ev.updated.begin()->second.value->handler());
  EXPECT_TRUE(arena.id_to_idx(child));

  // Five keys, one removed by checkout: four left, in key order.
  MapState five(idx);
  // Inserted out of order on purpose, so that the order "abde" has to come from the map and not
  // from the calls.
  for (std::string_view k : {"e", "b", "a", "d", "c"}) five.insert(InternalString(k), MapValue{VornValue::from_i64(1), 1, 1});
  five.remove(InternalString("c"));
  std::string keys;
  for (const auto& [k, v] : five.entries()) keys += k.as_str();
  EXPECT_EQ(keys, "abde");
  EXPECT_EQ(five.size(), 4u);
}

TEST_F(MapStateTest, SnapshotRoundTrips) {
  Bytes empty;
  m.encode_snapshot(empty);
  EXPECT_EQ(empty, (Bytes{0x00, 0x00, 0x00}));  // value bytes 00; state bytes 00 00

  set("b", VornValue::from_str("x"), 7, 300);
  set("a", VornValue::from_double(2.5), 3, 12);
  set("gone", std::nullopt, 9, 300);
  auto [bytes, back] = round_trip(m);
  ASSERT_TRUE(back) << back.error().display();
  Bytes again;
  back->encode_snapshot(again);
  // Encoding the decoded state must give the same bytes, so nothing may depend on how the state
  // was built.
  EXPECT_EQ(again, bytes);
  EXPECT_EQ(back->entries(), m.entries());
  // The size counts keys with a value, so "gone" is left out of it.
  EXPECT_EQ(back->size(), 2u);

  SerialReader r(bytes);
  auto value = decode_value_map(r);
  Bytes state(r.rest().begin(), r.rest().end());
  // The decoder has to use up the whole state, so one extra byte is an error.
  Bytes trailing = state;
  trailing.push_back(0);
  EXPECT_EQ(MapState::decode_snapshot(idx, *value, trailing).error().display(), "Decode error: (Decode map state failed)");
  Bytes bad_index = state;
  // Only peers 12 and 300 wrote to this map, so index 9 refers to no peer in the table.
  bad_index[bad_index.size() - 2] = 9;  // the last key's peer index
  EXPECT_EQ(MapState::decode_snapshot(idx, *value, bad_index).error().display(),
            "Decode error: (Decode map state failed: peer index out of range)");
  EXPECT_EQ(MapState::decode_snapshot(idx, *value, Bytes{0x01}).error().display(),
            "Decode error: (Decode map keys_with_none_value failed)");
  Bytes overflow = {0x00, 0x01, 1, 0, 0, 0, 0, 0, 0, 0};
  overflow.push_back(0);
  // The lamport written is 2^33, or 8589934592, which does not fit in 32 bits and must be refused,
  // not cut down to 0.
  kestrane::base::write_uvarint(overflow, 1ull << 33);
  // One key in the value map gives the single lamport an entry to belong to.
  auto one_key = VornValue::from_map(VornMapValue::from_entries({{"k", VornValue::null()}}));
  EXPECT_EQ(MapState::decode_snapshot(idx, one_key, overflow).error().display(),
            "Decode error: (Decode map state failed: lamport overflow)");
}

}  // namespace
}  // namespace vorn
