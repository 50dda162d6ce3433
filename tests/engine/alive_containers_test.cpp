// The containers still reachable from a document's roots.

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/vorn_doc.h"
#include "map_entry.h"

namespace vorn {
namespace {

using test_support::set_entry;

// Members initialise in declaration order, so env and doc must stay above the rest, and each id
// above the index registered from it. Registering child only gives it an index; no map holds it
// until a test calls set_entry.
struct AliveFixture : ::testing::Test {
  kestrane::base::FakeEnv env;
  VornDoc doc{1, env};
  ContainerID root = ContainerID::root("doc", ContainerType::map());
  ContainerIdx root_idx = doc.arena().register_container(root);
  ContainerID child = ContainerID::normal(1, 0, ContainerType::list());
  ContainerIdx child_idx = doc.arena().register_container(child);
};

TEST_F(AliveFixture, ReachableChildrenAreAliveAndTheSetIsCached) {
  {
    // The inner scope drops the state guard before the writes below go through doc.
    auto st = doc.state().lock();
    auto empty = st->ensure_alive_containers();
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)->empty());
  }
  set_entry(doc, root_idx, "items", VornValue::from_container(child));
  // As a container insert does: the parent known before the child's state.
  doc.arena().set_parent(child_idx, root_idx);
  ASSERT_TRUE(ListHandler(doc, child, child_idx).push(VornValue::from_i64(1)));
  // No transaction left open: lookups inside one keep no cache.
  doc.set_auto_commit(false);
  doc.commit();
  auto st = doc.state().lock();
  ASSERT_FALSE(st->is_in_txn());
  auto a = st->ensure_alive_containers();
  ASSERT_TRUE(a) << a.error().display();
  // The root counts as alive itself: the walk starts at root_idx and reaches child_idx through
  // "items", giving two indices.
  EXPECT_EQ(**a, (AliveSet{root_idx, child_idx}));
  auto b = st->ensure_alive_containers();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());  // the same shared set, no second walk
}

TEST_F(AliveFixture, ReplacedChildIsNotAlive) {
  set_entry(doc, root_idx, "items", VornValue::from_container(child));
  doc.commit();
  // Overwriting the same key removes the only value that refers to child. Its index stays
  // registered in the arena, so the result shows that being registered does not make a container
  // alive.
  set_entry(doc, root_idx, "items", VornValue::from_i64(3));
  doc.commit();
  auto st = doc.state().lock();
  auto a = st->ensure_alive_containers();
  ASSERT_TRUE(a);
  EXPECT_EQ(**a, (AliveSet{root_idx}));
}

TEST_F(AliveFixture, AChildUnderTwoParentsFailsTheWalk) {
  ContainerIdx other = doc.arena().register_container(ContainerID::root("other", ContainerType::map()));
  set_entry(doc, root_idx, "a", VornValue::from_container(child));
  // Both root maps now hold the same child, but a container has one registered parent, so the walk
  // fails with an error instead of returning a set.
  set_entry(doc, other, "b", VornValue::from_container(child));
  doc.commit();
  auto st = doc.state().lock();
  auto a = st->ensure_alive_containers();
  ASSERT_FALSE(a);
  ASSERT_TRUE(a.error().is<VornError::DecodeError>());
  EXPECT_NE(a.error().display().find("but its registered parent is"), std::string::npos);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST_F(AliveFixture, ExistenceAttachmentAndSnapshotReadiness) {
  {
    auto st = doc.state().lock();
    EXPECT_TRUE(st->can_import_snapshot());
    // A root id counts as existing even though nothing registered or wrote it, while a normal id
    // that no operation created does not.
    EXPECT_TRUE(st->does_container_exist(ContainerID::root("never", ContainerType::text())));
    EXPECT_FALSE(st->does_container_exist(ContainerID::normal(5, 5, ContainerType::map())));
  }
  EXPECT_TRUE(doc.drain_state_events().empty());
  set_entry(doc, root_idx, "items", VornValue::from_container(child));
  doc.commit();
  auto st = doc.state().lock();
  // One committed entry is enough to end readiness for a snapshot import, which held while the
  // document was empty.
  EXPECT_FALSE(st->can_import_snapshot());
  EXPECT_TRUE(st->does_container_exist(child));
  EXPECT_TRUE(st->is_container_attached(child));
  // This id is only built here, never registered or stored under a parent, so there is no chain to
  // a root.
  ContainerID orphan = ContainerID::normal(1, 9, ContainerType::list());
  EXPECT_FALSE(st->is_container_attached(orphan));
}

}  // namespace
}  // namespace vorn
