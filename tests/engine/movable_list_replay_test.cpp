#include "engine/container/richtext/tracker/movable_list_replay.h"

#include <gtest/gtest.h>

#include "engine/oplog/oplog.h"
#include "oplog_fixture.h"
#include "tracker_harness.h"

namespace vorn {
namespace {

using test_support::element_statuses;

TEST(MovableListReplay, SetsMovesAndLookups) {
  Tracker t;
  std::unordered_map<ID, IdLp> moves;
  ASSERT_TRUE(apply_movable_list_op(t, moves, nullptr, IdFull{1, 0, 0}, ListOp(ListInsert{SliceRange{0, 3}, 0})));
  auto before = element_statuses(t);
  // A set leaves the tracker as it was.
  ASSERT_TRUE(apply_movable_list_op(t, moves, nullptr, IdFull{1, 3, 3}, ListOp(ListSet{IdLp{1, 0}, VornValue::null()})));
  EXPECT_EQ(element_statuses(t), before);

  // The history the sources come from: peer 1 inserted the three elements,
  // peer 2 moves the first, peer 4 inserted one concurrently.
  OpLog log(EngineArena{});
  ContainerIdx ml = testing::root(log, "ml", ContainerType::movable_list());
  auto remote = [&](PeerID peer, Frontiers deps, ListOp content) {
    Change c;
    c.id = ID{peer, log.vv().get(peer)};
    c.deps = std::move(deps);
    c.lamport = *log.dag().frontiers_to_next_lamport(c.deps);
    c.ops.push(Op{std::move(content), c.id.counter, ml});
    log.insert_new_change(c, false);
  };
  std::vector<VornValue> three{VornValue::from_i64(1), VornValue::from_i64(2), VornValue::from_i64(3)};
  remote(1, {}, ListOp(ListInsert{log.arena().alloc_values(std::move(three)), 0}));
  remote(4, {}, ListOp(ListInsert{log.arena().alloc_values({VornValue::from_i64(9)}), 0}));
  ListOp move(ListMove{0, IdLp{1, 0}, 2});
  remote(2, Frontiers(ID{1, 2}), move);

  ASSERT_TRUE(apply_movable_list_op(t, moves, &log, IdFull{2, 4, 0}, move));
  EXPECT_EQ(moves.at(ID{2, 0}), (IdLp{1, 0}));
  EXPECT_EQ(t.current_vv().get(2), 1);
  // Already inside the current version: only the move map changes.
  moves.clear();
  ASSERT_TRUE(apply_movable_list_op(t, moves, &log, IdFull{2, 4, 0}, move));
  EXPECT_EQ(moves.size(), 1u);
  // Met again after a checkout that excluded it: forwarded, not inserted again.
  VersionVector only_inserts;
  only_inserts.set(1, 3);
  t.checkout(only_inserts, false);
  std::size_t leaves = t.rope().tree().leaves().len();
  ASSERT_TRUE(apply_movable_list_op(t, moves, &log, IdFull{2, 4, 0}, move));
  EXPECT_EQ(t.rope().tree().leaves().len(), leaves);
  EXPECT_EQ(t.current_vv().get(2), 1);

  // No visible source (peer 4's insert is outside the tracker's version):
  // the replay fails instead of stopping.
  auto r = apply_movable_list_op(t, moves, &log, IdFull{3, 9, 0}, ListOp(ListMove{1, IdLp{4, 0}, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Unknown Error (moved element should have a visible source position)");
  // A reversed delete span: position plus signed length plus one.
  ASSERT_TRUE(apply_list_op_to_tracker(t, IdFull{1, 10, 10}, ListOp(DeleteSpanWithId{ID{1, 1}, DeleteSpan{2, -2}})));
  EXPECT_EQ(t.len(), Tracker::kUnknownLen + 1);
}

}  // namespace
}  // namespace vorn
