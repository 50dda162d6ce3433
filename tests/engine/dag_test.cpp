#include <gtest/gtest.h>

#include "oplog_fixture.h"
#include "peers.h"

namespace vorn {
namespace {

using testing::commit;
using testing::LocalEdit;

using test_support::A;
using test_support::B;

using testing::set;
using testing::text;

TEST(DagNode, SliceAndMerge) {
  DagNode n{A, 10, 20, 10, Frontiers(ID{B, 3}), std::nullopt, false};
  auto whole = n.slice(0, 10);
  EXPECT_EQ(whole->deps, n.deps);
  auto tail = n.slice(3, 10);
  EXPECT_EQ(tail->cnt, 13);
  EXPECT_EQ(tail->lamport, 23u);
  EXPECT_EQ(tail->deps, Frontiers(ID{A, 12}));
  EXPECT_FALSE(tail->has_successor);
  EXPECT_TRUE(n.slice(0, 4)->has_successor);

  std::vector<DagNodePtr> list;
  ASSERT_TRUE(push_merging(list, std::make_shared<DagNode>(n)));
  ASSERT_TRUE(push_merging(list, std::make_shared<DagNode>(DagNode{A, 20, 30, 2, Frontiers(ID{A, 19}), {}, false})));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->len, 12u);
  // Contiguous in counter and lamport but not depending on the last op:
  // stored history that cannot be trusted.
  EXPECT_FALSE(push_merging(list, std::make_shared<DagNode>(DagNode{A, 22, 32, 1, Frontiers(ID{A, 5}), {}, false})));
}

TEST(VornDag, ExtendsCutsAndMarks) {
  OpLog log(EngineArena{});
  commit(log, A, {set(1), set(2)}, 1);
  commit(log, A, {set(3)}, 2);  // extends A's node
  ASSERT_EQ(log.dag().nodes().size(), 1u);
  EXPECT_EQ(log.dag().nodes().begin()->second->len, 3u);

  // B depends on A's middle op: A's node is cut after it.
  Change b;
  b.id = {B, 0};
  b.deps = Frontiers(ID{A, 1});
  b.lamport = *log.dag().frontiers_to_next_lamport(b.deps);
  b.ops.push(Op{MapSet{InternalString("x"), VornValue::from_i64(1)}, 0, testing::root(log, "m", ContainerType::map())});
  log.insert_new_change(b, false);
  const auto& nodes = log.dag().nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes.at(ID{A, 0})->len, 2u);
  EXPECT_EQ(nodes.at(ID{A, 2})->len, 1u);
  EXPECT_EQ(nodes.at(ID{A, 2})->deps, Frontiers(ID{A, 1}));
  EXPECT_EQ(log.frontiers(), Frontiers::from_ids({ID{A, 2}, ID{B, 0}}));

  // Queries.
  EXPECT_EQ(log.dag().frontiers_to_next_lamport({}), 0u);
  EXPECT_EQ(log.dag().get_lamport(ID{A, 2}), 2u);
  EXPECT_EQ(log.dag().get_lamport(ID{A, 3}), std::nullopt);
  auto vv = log.dag().frontiers_to_vv(Frontiers(ID{B, 0}));
  ASSERT_TRUE(vv.has_value());
  EXPECT_EQ(vv->get(A), 2);
  EXPECT_EQ(vv->get(B), 1);
  EXPECT_EQ(log.dag().vv_to_frontiers(*vv), Frontiers(ID{B, 0}));
  EXPECT_EQ(log.dag().vv_to_frontiers(log.vv()), log.frontiers());
  auto shrunk = log.dag().shrink_frontiers(Frontiers::from_ids({ID{A, 1}, ID{B, 0}}));
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_EQ(*shrunk, Frontiers(ID{B, 0}));
  EXPECT_EQ(log.dag().shrink_frontiers(Frontiers::from_ids({ID{A, 1}, ID{7, 0}})).error(), (ID{7, 0}));
  EXPECT_EQ(log.op_count(), 4);
}

// A peer's next change extends the node that is its last now: after a cut
// made a later node of it, and after a rollback took a node of it away.
TEST(VornDag, APeersNextChangeExtendsItsLastNodeAfterACutOrARollback) {
  OpLog log(EngineArena{});
  testing::map_writes_on(log, A, {}, 3, 1);
  testing::map_writes_on(log, A, Frontiers(ID{A, 2}), 1, 1);
  // B's change on A's middle op cuts A's node: its last node starts at 2.
  testing::map_writes_on(log, B, Frontiers(ID{A, 1}), 1, 2);
  testing::map_writes_on(log, A, Frontiers(ID{A, 3}), 1, 3);
  const auto& nodes = log.dag().nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes.at(ID{A, 0})->len, 2u);
  EXPECT_EQ(nodes.at(ID{A, 2})->len, 3u);

  // A node of A on both heads, undone: A's next change extends A's node at 2.
  log.begin_import_batch();
  testing::map_writes_on(log, A, Frontiers::from_ids({ID{A, 4}, ID{B, 0}}), 1, 4);
  ASSERT_EQ(nodes.count(ID{A, 5}), 1u);
  log.rollback_import();
  ASSERT_EQ(nodes.count(ID{A, 5}), 0u);
  testing::map_writes_on(log, A, Frontiers(ID{A, 4}), 1, 5);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes.at(ID{A, 2})->len, 4u);
  EXPECT_EQ(log.vv().get(A), 6);
}

TEST(VornDag, LazyNodesFromAStoredHistory) {
  OpLog src(EngineArena{});
  commit(src, A, {text("abc")}, 1);
  commit(src, B, {set(1), set(2)}, 2);
  Change dependent;  // B's next change on A's middle op, from outside
  auto bytes = src.change_store().encode_all(src.vv(), src.frontiers());

  OpLog log(EngineArena{});
  ASSERT_TRUE(log.init_from_change_store(SharedBytes::copy_of(bytes)).has_value());
  EXPECT_TRUE(log.dag().nodes().empty());
  EXPECT_EQ(log.op_count(), 5);
  auto node = log.dag().get_node(ID{B, 1});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->cnt, 0);
  EXPECT_EQ(log.dag().get_lamport(ID{A, 1}), 1u);
  EXPECT_EQ(log.dag().frontiers_to_vv(log.frontiers()), log.vv());
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(OpLogQueries, OpsLamportsAndTimestamps) {
  OpLog log(EngineArena{});
  testing::commit(log, 1, {{testing::LocalEdit::Kind::MapSet, "k", 1, 0, 0}, {testing::LocalEdit::Kind::TextInsert, "abc", 0, 0, 0}}, 50);
  testing::commit(log, 2, {{testing::LocalEdit::Kind::MapSet, "k", 2, 0, 0}}, 70);
  auto op = log.get_op_containing(ID{1, 3});
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->op().counter, 1);
  EXPECT_FALSE(log.get_op_containing(ID{1, 4}).has_value());
  EXPECT_EQ(log.max_lamport_at(ID{1, 0}), 1u);  // the last op starts at counter 1
  EXPECT_EQ(log.max_lamport_of_frontiers({}), UINT32_MAX);
  EXPECT_EQ(log.max_lamport_of_frontiers(Frontiers(ID{9, 0})), UINT32_MAX);
  EXPECT_EQ(log.min_lamport_of_frontiers({}), 0u);
  EXPECT_EQ(log.min_lamport_of_frontiers(log.frontiers()), 4u);
  EXPECT_EQ(log.id_of_lamport(1, 0), (ID{1, 0}));
  EXPECT_EQ(log.id_of_lamport(1, 4), std::nullopt);
  EXPECT_EQ(log.id_of_lamport(2, 4), (ID{2, 0}));
  EXPECT_EQ(log.max_timestamp_of_frontiers(log.frontiers()), 70);
  EXPECT_EQ(log.max_timestamp_of_known_frontiers(Frontiers::from_ids({ID{1, 0}, ID{9, 9}})), 50);
}

}  // namespace
}  // namespace vorn
