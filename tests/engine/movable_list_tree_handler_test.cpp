// The movable-list and tree handlers read their container's value and
// where a child container sits in it.

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "container_edits.h"
#include "engine/handler/handler.h"

namespace vorn {
namespace {

using test_support::MovableListEdits;
using test_support::root;
using test_support::TreeEdits;

// Members are built in this order, so env exists before doc is handed it and is destroyed after
// doc. The 1 given to doc is the peer that the tests put into child ids such as
// ContainerID::normal(1, at, ...).
struct ReadOnlyHandlers : ::testing::Test {
  kestrane::base::FakeEnv env;
  VornDoc doc{1, env};
};

TEST_F(ReadOnlyHandlers, MovableListReadsItsElementsAndAChildsPosition) {
  const ContainerID list_id = ContainerID::root("moves", ContainerType::movable_list());
  MovableListEdits ml{doc, root(doc, "moves", ContainerType::movable_list())};
  ml.insert(0, VornValue::from_i64(1));
  Counter at = 0;
  // The transaction writes nothing and only reads the counter the next op will take. The child's
  // id is built from it, so the insert of the child has to be the very next op: another edit in
  // between would take that counter, and the id would name the wrong op.
  ASSERT_TRUE(doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    at = txn.next_counter();
    return {};
  }));
  const ContainerID child = ContainerID::normal(1, at, ContainerType::map());
  ml.insert(1, VornValue::from_container(child));
  ml.insert(2, VornValue::from_i64(3));

  Handler h = Handler::attached(list_id, &doc);
  const MovableListHandler* list = h.get<MovableListHandler>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_value(), VornValue::from_list({VornValue::from_i64(1), VornValue::from_container(child),
                                                     VornValue::from_i64(3)}));
  EXPECT_EQ(list->get_child_index(child), std::optional<std::uint64_t>(1));
  // The list goes from [1, child, 3] to [1, 3, child], so the child's index changes from 1 to 2.
  ml.move(1, 2);
  doc.commit();
  EXPECT_EQ(list->get_child_index(child), std::optional<std::uint64_t>(2));
  EXPECT_EQ(list->get_child_index(ContainerID::normal(1, 99, ContainerType::map())), std::nullopt);
  // Index 2 is where the move left the child; with it erased the look-up gives nullopt and [1, 3]
  // remains.
  ml.erase(2);
  EXPECT_EQ(list->get_child_index(child), std::nullopt);
  EXPECT_EQ(list->get_value(), VornValue::from_list({VornValue::from_i64(1), VornValue::from_i64(3)}));

  // A list the state never met reads as empty.
  Handler fresh = Handler::attached(ContainerID::root("other", ContainerType::movable_list()), &doc);
  EXPECT_EQ(fresh.get<MovableListHandler>()->get_value(), VornValue::from_list({}));
}

TEST_F(ReadOnlyHandlers, TreeReadsItsNodesAndTheNodeOfAMetaMap) {
  const ContainerID tree_id = ContainerID::root("tree", ContainerType::tree());
  TreeEdits tree{doc, root(doc, "tree", ContainerType::tree())};
  const TreeID top = tree.create(std::nullopt, 0x80);
  const TreeID below = tree.create(top, 0x80);
  doc.commit();
  // A node's meta map carries the peer and counter of the node itself, so a TreeID is enough to
  // form the map's id, and get_child_index turns that id back into the TreeID.
  auto meta = [](TreeID n) { return ContainerID::normal(n.peer, n.counter, ContainerType::map()); };

  Handler h = Handler::attached(tree_id, &doc);
  const TreeHandler* t = h.get<TreeHandler>();
  ASSERT_TRUE(t);
  VornValue v = t->get_value();
  // Only top sits in the outer list, because below was created under it and shows up among top's
  // children instead.
  ASSERT_EQ(v.as_list().size(), 1u);
  const auto& node = v.as_list().at(0).as_map().entries;
  EXPECT_EQ(node.at("meta"), VornValue::from_container(meta(top)));
  ASSERT_EQ(node.at("children").as_list().size(), 1u);
  EXPECT_EQ(node.at("children").as_list().at(0).as_map().entries.at("meta"), VornValue::from_container(meta(below)));

  EXPECT_EQ(t->get_child_index(meta(below)), std::optional<TreeID>(below));
  EXPECT_EQ(t->get_child_index(meta(TreeID{1, 99})), std::nullopt);
  // Deleting the top node takes its child along.
  ASSERT_TRUE(tree.apply(TreeOp::Kind::Delete, top, std::nullopt, 0));
  EXPECT_EQ(t->get_child_index(meta(below)), std::nullopt);
  EXPECT_EQ(t->get_value(), VornValue::from_list({}));
}

TEST_F(ReadOnlyHandlers, DetachedOnesStandForEmptyContainers) {
  Handler list = Handler::new_detached(ContainerType::movable_list());
  Handler tree = Handler::new_detached(ContainerType::tree());
  // Neither handler holds a child, so one arbitrary map id serves for both look-ups.
  const ContainerID some = ContainerID::normal(1, 0, ContainerType::map());
  EXPECT_EQ(list.get<MovableListHandler>()->get_value(), VornValue::from_list({}));
  EXPECT_EQ(list.get<MovableListHandler>()->get_child_index(some), std::nullopt);
  EXPECT_EQ(tree.get<TreeHandler>()->get_value(), VornValue::from_list({}));
  EXPECT_EQ(tree.get<TreeHandler>()->get_child_index(some), std::nullopt);
}

}  // namespace
}  // namespace vorn
