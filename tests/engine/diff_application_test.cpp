/*
 * Checks how a document state applies a batch of container diffs: ordered by depth, refused as a
 * whole when one part is invalid, and without the containers it cannot place. Small helpers wrap
 * single diffs into an import batch, and a fixture supplies a root map, a root list and a counter
 * that is a child of the map. Each test applies batches and then reads the frontiers, the stored
 * values or the recorded batch to see what changed.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/state/document_state.h"
#include "style_config.h"

namespace vorn {
namespace {

using test_support::config;

const ContainerID kDiffMap = ContainerID::root("m", ContainerType::map());
const ContainerID kDiffList = ContainerID::root("l", ContainerType::list());
const ContainerID kDiffCounter = ContainerID::normal(4, 0, ContainerType::counter());

RecordedContainerDiff entry(ContainerIdx idx, InternalDiff d) {
  return RecordedContainerDiff{idx, false, DiffMode::Import, DiffPayload(std::move(d))};
}

RecordedDocDiff batch(std::vector<RecordedContainerDiff> diffs, Frontiers to) {
  RecordedDocDiff b;
  b.trigger = EventTrigger::Import;
  b.diffs = std::move(diffs);
  b.new_version = std::move(to);
  return b;
}

struct DiffFixture {
  // Members are initialised from top to bottom. The state and the container indexes are built from
  // the arena, so it has to stay first.
  EngineArena arena;
  DocumentState s{arena, config(), std::make_shared<const PeerID>(1)};
  ContainerIdx map = arena.register_container(kDiffMap);
  ContainerIdx list = arena.register_container(kDiffList);
  ContainerIdx child = [&] {
    ContainerIdx c = arena.register_container(kDiffCounter);
    // The parent link gives the counter its depth of 2. Without it the arena could not place the
    // counter, and its diff would be skipped like the orphan's in the last test.
    arena.set_parent(c, map);
    return c;
  }();

  VornValue value(ContainerIdx idx) { return *s.store().get_container_value(idx); }
};

MapInternalDiff set_child() {
  MapInternalDiff m;
  m.updated.emplace(InternalString("c"), MapValue{VornValue::from_container(kDiffCounter), 1, 4});
  return m;
}

TEST(DiffApplication, AppliesByDepthAndCreatesChildrenFirst) {
  // Each pass starts from a new fixture, so the result of applying is shown to be the same with
  // recording on and off.
  for (bool recording : {false, true}) {
    DiffFixture f;
    f.s.set_recording(recording);
    ListRawDiff l{ListRawItem::insert_one(VornValue::from_i64(7), IdFull{4, 2, 2})};
    // The child's entry comes first but has depth 2: applied after the map.
    auto ok = f.s.apply_diff(batch({entry(f.child, CounterInternalDiff{2.5}), entry(f.map, set_child()), entry(f.list, l)},
                                   Frontiers(ID{4, 2})),
                             DiffMode::Import);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(f.s.frontiers(), Frontiers(ID{4, 2}));
    EXPECT_EQ(f.value(f.child), VornValue::from_double(2.5));
    EXPECT_EQ(f.value(f.list).as_list().size(), 1u);
    EXPECT_EQ(f.value(f.map).as_map().entries.at("c"), VornValue::from_container(kDiffCounter));
    if (recording) {
      ASSERT_EQ(f.s.batch().size(), 1u);
      const auto& d = f.s.batch()[0].diff_list();
      ASSERT_EQ(d.size(), 3u);
      EXPECT_EQ(d[0].idx, f.map);  // depth 1 first, in input order
      EXPECT_EQ(d[1].idx, f.list);
      EXPECT_EQ(d[2].idx, f.child);
    } else {
      EXPECT_TRUE(f.s.batch().empty());
    }
  }
}

TEST(DiffApplication, RefusesBeforeChangingAnything) {
  DiffFixture f;
  // A retain of 1 runs past the end of the empty list. The valid map entry stands before it in the
  // batch, so a state that applied entries while still checking them would leave the map changed.
  ListRawDiff past_end{ListRawItem::retain(1)};
  auto r = f.s.apply_diff(batch({entry(f.map, set_child()), entry(f.list, past_end)}, Frontiers(ID{4, 2})), DiffMode::Import);
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.s.frontiers().empty());
  EXPECT_TRUE(f.value(f.map).as_map().entries.empty());

  ASSERT_TRUE(f.s.start_txn());
  // With a transaction open even an empty batch is refused, so the check does not depend on what
  // the batch holds.
  auto in_txn = f.s.apply_diff(batch({}, Frontiers(ID{4, 2})), DiffMode::Import);
  EXPECT_EQ(in_txn.error().display(), VornError(VornError::TransactionError{kApplyDiffInTxn}).display());
}

TEST(DiffApplication, DeadCacheAndEmptyBatches) {
  DiffFixture f;
  f.s.dead_containers()[1] = true;
  f.s.dead_containers()[2] = false;
  // A batch without diffs still moves the frontiers. The import drops one of the two cached
  // entries, while the checkout below clears the cache.
  ASSERT_TRUE(f.s.apply_diff(batch({}, Frontiers(ID{1, 0})), DiffMode::Import));
  EXPECT_EQ(f.s.dead_containers().size(), 1u);
  EXPECT_EQ(f.s.frontiers(), Frontiers(ID{1, 0}));
  ASSERT_TRUE(f.s.apply_diff(batch({}, Frontiers{}), DiffMode::Checkout));
  EXPECT_TRUE(f.s.dead_containers().empty());

  // A container the arena cannot place is skipped with a warning.
  kestrane::base::log::CaptureSink sink;
  // Registered without a parent and not a root, so it has no known depth. Only its own entry is
  // skipped: the counter in the same batch still gets its value.
  ContainerIdx orphan = f.arena.register_container(ContainerID::normal(9, 9, ContainerType::counter()));
  ASSERT_TRUE(f.s.apply_diff(batch({entry(orphan, CounterInternalDiff{1}), entry(f.child, CounterInternalDiff{1})}, Frontiers{}),
                             DiffMode::Import));
  EXPECT_EQ(f.value(f.child), VornValue::from_double(1));
  bool warned = false;
  for (const auto& r : sink.records()) warned = warned || r.message.find("is not in arena") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace vorn
