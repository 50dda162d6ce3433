/*
 * Exercises the cache that answers what a map key, list element or tree node looked like at a
 * given version. Most tests put operations into an OpLog, lock its cache, let an ensure call build
 * the part they need, and then query that part with a version vector. The cache has a checkout
 * part and an importing part, which can be created and dropped separately. The last test feeds
 * container states in directly, for a history whose early operations are not in the log.
 */
#include <gtest/gtest.h>

#include "engine/state/map_state.h"
#include "engine/state/movable_list_state.h"
#include "engine/state/tree_state.h"
#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using test_support::A;
using test_support::B;

// Builds a change as if it came from another peer and inserts it. The counter continues from what
// the log already has for that peer, and the lamport follows from the dependencies, so these must
// be in the log before the call. The change is returned so that a test can record it again.
Change remote(OpLog& log, PeerID peer, Frontiers deps, std::vector<Op> ops) {
  Change c;
  c.id = ID{peer, log.vv().get(peer)};
  c.deps = std::move(deps);
  c.lamport = *log.dag().frontiers_to_next_lamport(c.deps);
  Counter ctr = c.id.counter;
  for (Op& op : ops) {
    op.counter = ctr;
    // Counters advance by atoms, not by operations: an insert of two values at counter 0 puts the
    // next operation at 2.
    ctr += static_cast<Counter>(op.atom_len());
    c.ops.push(std::move(op));
  }
  log.insert_new_change(c, false);
  return c;
}

// An empty value makes the operation a delete of the key. The counter 0 is a placeholder that
// remote() overwrites.
Op map_set(ContainerIdx m, const char* key, std::optional<std::int64_t> v) {
  return Op{MapSet{InternalString(key), v ? std::optional(VornValue::from_i64(*v)) : std::nullopt}, 0, m};
}

// Each entry is an exclusive end: {A, 2} covers A's counters 0 and 1.
VersionVector vv_of(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector v;
  for (auto [p, c] : entries) v.set(p, c);
  return v;
}

TEST(HistoryCache, MapValuesAtVersions) {
  OpLog log(EngineArena{});
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  ContainerIdx other = testing::root(log, "o", ContainerType::map());
  // A and B write "k" concurrently with equal lamports; A then deletes "d".
  remote(log, A, {}, {map_set(m, "k", 1), map_set(m, "d", 5), map_set(other, "k", 7)});
  remote(log, B, {}, {map_set(m, "k", 2)});
  remote(log, A, Frontiers(ID{A, 2}), {map_set(m, "d", std::nullopt)});
  auto cache = log.history_cache().lock();
  cache->ensure_for_checkout();
  const MapHistory& h = cache->for_checkout()->map;

  auto all = h.latest_values_at(m, log.vv(), log);
  // The other map also has a "k", but its record must not leak into this container's result.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(InternalString("k")).value, VornValue::from_i64(2));  // the greater peer wins the tie
  EXPECT_EQ(all.at(InternalString("k")).peer, B);
  EXPECT_TRUE(all.count(InternalString("d")));
  EXPECT_FALSE(all.at(InternalString("d")).value.has_value());  // deleted, not absent

  // A's operations sit at counters 0 to 2 and the delete of "d" at 3. Version {A, 2} stops before
  // that delete and leaves out B's write, so both of A's first values show.
  auto only_a = h.latest_values_at(m, vv_of({{A, 2}}), log);
  EXPECT_EQ(only_a.at(InternalString("k")).value, VornValue::from_i64(1));
  EXPECT_EQ(only_a.at(InternalString("d")).value, VornValue::from_i64(5));
  EXPECT_TRUE(h.latest_values_at(m, {}, log).empty());
  EXPECT_EQ(h.latest_values_at(other, log.vv(), log).at(InternalString("k")).value, VornValue::from_i64(7));
}

TEST(HistoryCache, RecordingAndFillingOnlyWhatWasCreated) {
  OpLog log(EngineArena{});
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  Change c = remote(log, A, {}, {map_set(m, "k", 1)});
  auto cache = log.history_cache().lock();
  // With both flags false no checkout part is created; the ensure call below then builds it from
  // the operation already in the log.
  cache->init_from_state(false, false);
  EXPECT_FALSE(cache->for_checkout().has_value());
  cache->ensure_for_checkout();
  ASSERT_EQ(cache->for_checkout()->map.size(), 1u);
  cache->record_change(c, true, true);  // the same op again
  EXPECT_EQ(cache->for_checkout()->map.size(), 1u);
  // A fill of the importing part leaves the checkout part alone.
  cache->for_importing().reset();
  cache->ensure_for_importing();
  EXPECT_EQ(cache->for_checkout()->map.size(), 1u);
}

TEST(HistoryCache, KeptCurrentAndDroppedByRollback) {
  OpLog src(EngineArena{});
  testing::commit(src, B, {{testing::LocalEdit::Kind::MapSet, "k", 9, 0, 0}}, 1);
  auto body = testing::updates_from(src, {});

  OpLog log(EngineArena{});
  testing::commit(log, A, {{testing::LocalEdit::Kind::MapSet, "k", 1, 0, 0}}, 1);
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  // The checkout part must exist before the import, so that the import has something to keep
  // current. The guard is a temporary, so the lock is released at the end of this statement.
  log.history_cache().lock()->ensure_for_checkout();
  ASSERT_TRUE(log.import_updates(body).has_value());
  {
    auto cache = log.history_cache().lock();
    // B's write shows up without another ensure call, so the import itself updated the part.
    EXPECT_EQ(cache->for_checkout()->map.latest_values_at(m, log.vv(), log).at(InternalString("k")).peer, B);
  }
  log.rollback_import();
  auto cache = log.history_cache().lock();
  // Rollback drops the whole checkout part instead of removing single records. The next ensure
  // call rebuilds it from the log, where A's write is again the latest.
  EXPECT_FALSE(cache->for_checkout().has_value());
  cache->ensure_for_checkout();
  EXPECT_EQ(cache->for_checkout()->map.latest_values_at(m, log.vv(), log).at(InternalString("k")).peer, A);
}

TEST(HistoryCache, MovableListValuesAndPositions) {
  OpLog log(EngineArena{});
  ContainerIdx ml = testing::root(log, "ml", ContainerType::movable_list());
  std::vector<VornValue> vals{VornValue::from_i64(10), VornValue::from_i64(11)};
  remote(log, A, {}, {Op{ListOp(ListInsert{log.arena().alloc_values(std::move(vals)), 0}), 0, ml}});
  // B moves and then sets the second element (A's lamport 1).
  IdLp second{A, 1};
  // Depending on A's lamport 1, B's change starts at 2: the move gets lamport 2 and counter 0, the
  // set lamport 3 and counter 1.
  remote(log, B, Frontiers(ID{A, 1}),
         {Op{ListOp(ListMove{1, second, 0}), 0, ml}, Op{ListOp(ListSet{second, VornValue::from_i64(99)}), 0, ml}});
  auto cache = log.history_cache().lock();
  cache->ensure_for_checkout();
  const MovableListHistory& h = cache->for_checkout()->movable_list;

  auto v = h.last_value(second, log.vv(), UINT32_MAX, log);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->first, VornValue::from_i64(99));
  EXPECT_EQ(v->second, (IdLp{B, 3}));
  // {B, 1} includes the move but not the set, so the value falls back to the inserted one.
  auto before_set = h.last_value(second, vv_of({{A, 2}, {B, 1}}), UINT32_MAX, log);
  ASSERT_TRUE(before_set.has_value());
  EXPECT_EQ(before_set->first, VornValue::from_i64(11));  // the inserted value, with the element's id
  EXPECT_EQ(before_set->second, second);
  EXPECT_FALSE(h.last_value(second, {}, UINT32_MAX, log).has_value());

  auto moved = h.last_position(second, log.vv(), UINT32_MAX, log);
  ASSERT_TRUE(moved.has_value());
  // The later set at lamport 3 changes the value alone; the position still comes from the move.
  EXPECT_EQ(*moved, (IdFull{B, 2, 0}));
  // For an element without a move, the insert itself counts as its last position.
  auto never_moved = h.last_position(IdLp{A, 0}, log.vv(), UINT32_MAX, log);
  ASSERT_TRUE(never_moved.has_value());
  EXPECT_EQ(*never_moved, (IdFull{A, 0, 0}));
  EXPECT_FALSE(h.last_position(second, {}, UINT32_MAX, log).has_value());
  EXPECT_EQ(cache->last_position_id(second, vv_of({{A, 2}}), log), (ID{A, 1}));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(HistoryCacheFill, ShallowRootStatesStandInForMissingOps) {
  OpLog log(EngineArena{});
  ContainerIdx m = testing::root(log, "m", ContainerType::map());
  ContainerIdx tree = testing::root(log, "tr", ContainerType::tree());
  ContainerIdx ml = testing::root(log, "ml", ContainerType::movable_list());
  // The states are filled by peer 9, whose operations are not put into the log. Each lamport is
  // the counter plus 5, which keeps the two apart in the checks below.
  MapState map(m);
  map.apply_local_op(RawOp{m, ID{9, 0}, 5, MapSet{InternalString("k"), VornValue::from_i64(1)}});
  map.apply_local_op(RawOp{m, ID{9, 1}, 6, MapSet{InternalString("d"), std::nullopt}});
  TreeState trees(tree);
  auto pos = std::make_shared<const kestrane::base::Bytes>(kestrane::base::Bytes{0x80});
  ASSERT_TRUE(trees.apply_local_op(RawOp{tree, ID{9, 2}, 7, TreeOp{TreeOp::Kind::Create, TreeID{9, 2}, std::nullopt, pos}}));
  ASSERT_TRUE(trees.apply_local_op(RawOp{tree, ID{9, 3}, 8, TreeOp{TreeOp::Kind::Create, TreeID{9, 3}, TreeID{9, 2}, pos}}));
  ASSERT_TRUE(trees.apply_local_op(RawOp{tree, ID{9, 4}, 9, TreeOp{TreeOp::Kind::Create, TreeID{9, 4}, std::nullopt, pos}}));
  ASSERT_TRUE(trees.apply_local_op(RawOp{tree, ID{9, 5}, 10, TreeOp{TreeOp::Kind::Delete, TreeID{9, 4}, std::nullopt, nullptr}}));
  MovableListState list(ml);
  list.apply_local_op(RawOp{ml, ID{9, 6}, 11, ListInsertValues{0, {VornValue::from_i64(40)}}});

  // A later op of A writes "k" above the state's (lamport, peer).
  Change c;
  c.id = ID{A, 0};
  // The lamport is set by hand because remote() would derive 0 from the empty dependencies, and
  // the write would then lose to the state's lamport 5.
  c.lamport = 20;
  c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(2)}, 0, m});
  log.insert_new_change(c, false);

  auto cache = log.history_cache().lock();
  // Both parts are created empty here, in place of the ensure calls, so that the records of peer 9
  // can come from the states passed in below.
  cache->for_checkout().emplace();
  cache->for_importing().emplace();
  cache->init_from_state(true, true);
  cache->fill_from_map_state(map);
  cache->fill_from_tree_state(trees);
  cache->fill_from_movable_list_state(list);

  const MapHistory& h = cache->for_checkout()->map;
  // Unlike in a log with full history, the empty version still yields entries here: what came from
  // the root state is visible at every version queried.
  auto at_root = h.latest_values_at(m, {}, log);
  EXPECT_EQ(at_root.at(InternalString("k")).value, VornValue::from_i64(1));
  EXPECT_EQ(at_root.at(InternalString("k")).lamport, 5u);
  EXPECT_FALSE(at_root.at(InternalString("d")).value.has_value());
  EXPECT_EQ(h.latest_values_at(m, log.vv(), log).at(InternalString("k")).value, VornValue::from_i64(2));

  TreeHistory& th = cache->for_importing()->at(tree);
  ASSERT_EQ(th.ops.size(), 2u);  // the deleted node gets no record
  EXPECT_FALSE(th.ops.at(IdLp{9, 7}).first->parent.has_value());
  EXPECT_EQ(th.ops.at(IdLp{9, 8}).first->parent, (TreeID{9, 2}));
  auto index = th.diff_index->lock();
  // The indexed end is 4, just past counter 3, the create of the last node still alive. The create
  // and delete at counters 4 and 5 do not move it.
  EXPECT_EQ(index->indexed_vv.get(9), 4);
  EXPECT_EQ(index->moves_by_node.at(TreeID{9, 3}).size(), 1u);

  const MovableListHistory& lh = cache->for_checkout()->movable_list;
  // Lamport 11 is that of the list insert above, and the value is found even at the empty version.
  auto v = lh.last_value(IdLp{9, 11}, {}, UINT32_MAX, log);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->first, VornValue::from_i64(40));
  // Versions of a shallow history include its root, where the item sits.
  EXPECT_EQ(lh.last_position(IdLp{9, 11}, vv_of({{9, 7}}), UINT32_MAX, log), (IdFull{9, 11, 6}));
}

}  // namespace
}  // namespace vorn
