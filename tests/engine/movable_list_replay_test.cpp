#include "engine/container/richtext/tracker/movable_list_replay.h"

#include <gtest/gtest.h>

#include "tracker_harness.h"

namespace vorn {
namespace {

using test_support::element_statuses;

TEST(MovableListReplay, SetsMovesAndLookups) {
  Tracker t;
  std::unordered_map<ID, IdLp> moves;
  ASSERT_TRUE(apply_movable_list_op(t, moves, std::nullopt, IdFull{1, 0, 0}, ListOp(ListInsert{SliceRange{0, 3}, 0})));
  auto before = element_statuses(t);
  // A set leaves the tracker as it was.
  ASSERT_TRUE(apply_movable_list_op(t, moves, std::nullopt, IdFull{1, 3, 3}, ListOp(ListSet{IdLp{1, 0}, VornValue::null()})));
  EXPECT_EQ(element_statuses(t), before);

  int asked = 0;
  auto lookup = [&](IdLp elem, const VersionVector&) -> std::optional<ID> {
    ++asked;
    return ID{elem.peer, static_cast<Counter>(elem.lamport)};
  };
  ListOp move(ListMove{0, IdLp{1, 0}, 2});
  ASSERT_TRUE(apply_movable_list_op(t, moves, MoveSourceLookup(lookup), IdFull{2, 4, 0}, move));
  EXPECT_EQ(moves.at(ID{2, 0}), (IdLp{1, 0}));
  EXPECT_EQ(asked, 1);
  // Already inside the current version: only the move map changes.
  moves.clear();
  ASSERT_TRUE(apply_movable_list_op(t, moves, MoveSourceLookup(lookup), IdFull{2, 4, 0}, move));
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(asked, 1);
  // Met again after a checkout that excluded it: forwarded, not inserted again.
  VersionVector only_inserts;
  only_inserts.set(1, 3);
  t.checkout(only_inserts, false);
  std::size_t leaves = t.rope().tree().leaves().len();
  ASSERT_TRUE(apply_movable_list_op(t, moves, MoveSourceLookup(lookup), IdFull{2, 4, 0}, move));
  EXPECT_EQ(t.rope().tree().leaves().len(), leaves);
  EXPECT_EQ(t.current_vv().get(2), 1);

  // No visible source: the replay fails instead of stopping.
  auto none = [](IdLp, const VersionVector&) -> std::optional<ID> { return std::nullopt; };
  auto r = apply_movable_list_op(t, moves, MoveSourceLookup(none), IdFull{3, 9, 0}, ListOp(ListMove{1, IdLp{1, 1}, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Unknown Error (moved element should have a visible source position)");
  // A reversed delete span: position plus signed length plus one.
  ASSERT_TRUE(apply_list_op_to_tracker(t, IdFull{1, 10, 10}, ListOp(DeleteSpanWithId{ID{1, 1}, DeleteSpan{2, -2}})));
  EXPECT_EQ(t.len(), Tracker::kUnknownLen + 1);
}

}  // namespace
}  // namespace vorn
