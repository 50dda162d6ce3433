// The document's deep value, container paths and the events of a recorded
// import, over a document with nested, mergeable and tree-meta containers.

#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "base/log.h"
#include "engine/common/mergeable.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"
#include "map_entry.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

VornValue i(std::int64_t v) { return VornValue::from_i64(v); }
using test_support::map_of;

using test_support::set_entry;

// The id a container made by the next op of the open transaction gets.
ContainerID next_child(VornDoc& doc, ContainerType type) {
  // The transaction is opened just to read its next counter and records nothing, so the number
  // stays free for the next op. Callers must write the op that stores the child right away, since
  // any op in between would take the id.
  Counter c = 0;
  (void)doc.run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    c = txn.next_counter();
    return {};
  });
  return ContainerID::normal(doc.peer_id(), c, type);
}

// A document whose root map holds an ordinary list under "items" and a mergeable list under "k",
// each filled through its own handler and committed.
struct Nested {
  explicit Nested(const kestrane::base::Env& env)
      : doc(1, env),
        root(ContainerID::root("doc", ContainerType::map())),
        root_idx(doc.arena().register_container(root)),
        list_id(next_child(doc, ContainerType::list())),
        mergeable_id(mergeable_child_id(root, "k", ContainerType::list())) {
    // Has to be the first op after next_child, because list_id was built from the counter this op
    // takes.
    set_entry(doc, root_idx, "items", VornValue::from_container(list_id));
    ListHandler items(doc, list_id, doc.arena().register_container(list_id));
    EXPECT_TRUE(items.push(i(1)));
    EXPECT_TRUE(items.push(i(2)));
    // The map stores a marker here, not the child's id. That id comes from the parent and the key,
    // so it does not depend on which op writes the entry.
    set_entry(doc, root_idx, "k", mergeable_marker(root, "k", ContainerType::list()));
    ListHandler m(doc, mergeable_id, doc.arena().register_container(mergeable_id));
    EXPECT_TRUE(m.push(i(7)));
    doc.commit();
  }

  // Members are initialised in this order: registering the root needs doc and root, and next_child
  // runs a transaction on doc. Moving a field would use another before it exists.
  VornDoc doc;
  ContainerID root;
  ContainerIdx root_idx;
  ContainerID list_id;
  ContainerID mergeable_id;
};

struct DeepValueFixture : ::testing::Test {
  kestrane::base::FakeEnv env;
};

TEST_F(DeepValueFixture, NestedAndMergeableChildrenShowTheirValues) {
  Nested n(env);
  VornValue expected = map_of({{"doc", map_of({{"items", VornValue::from_list({i(1), i(2)})},
                                                {"k", VornValue::from_list({i(7)})}})}});
  EXPECT_EQ(n.doc.get_deep_value(), expected);

  // Another replica that takes the history agrees, and its paths lead there.
  VornDoc other(2, env);
  // Diffs are kept only while recording is on, so it must be switched on before the import for
  // take_events to find one.
  other.state().lock()->set_recording(true);
  ASSERT_TRUE(other.import(*n.doc.export_updates(VersionVector{})));
  EXPECT_EQ(other.get_deep_value(), expected);

  auto s = other.state().lock();
  ContainerIdx list = other.arena().register_container(n.list_id);
  auto path = s->resolve_path(list);
  ASSERT_TRUE(path);
  // The path runs from the root down to the list. Each step pairs a container with the index that
  // leads to it: the root's name first, then the key in the map.
  ASSERT_EQ(path->size(), 2u);
  EXPECT_EQ((*path)[0].first, n.root);
  EXPECT_EQ((*path)[0].second, ChildIndex{InternalString("doc")});
  EXPECT_EQ((*path)[1].second, ChildIndex{InternalString("items")});
  auto mpath = s->resolve_path(other.arena().register_container(n.mergeable_id));
  ASSERT_TRUE(mpath);
  EXPECT_EQ(mpath->back().second, ChildIndex{InternalString("k")});

  // One import, one event: the root map before the lists inside it.
  std::vector<DocEvent> events = s->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trigger, EventTrigger::Import);
  EXPECT_TRUE(events[0].from.empty());
  EXPECT_EQ(events[0].to, n.doc.oplog_frontiers());
  ASSERT_EQ(events[0].containers.size(), 3u);
  EXPECT_EQ(events[0].containers[0].id, n.root);
  // The two lists have the same depth, so the test fixes no order between them and checks just
  // that each path has two steps.
  for (std::size_t k = 1; k < 3; ++k) EXPECT_EQ(events[0].containers[k].path.size(), 2u);
  // Taking the events also empties the store of them, so a second call finds none.
  EXPECT_TRUE(s->take_events().empty());
}

TEST_F(DeepValueFixture, ReplacedChildHasNoPath) {
  Nested n(env);
  // Overwriting the key drops the list from the map, yet its link to the parent remains. The
  // lookup therefore reaches the map and fails there, which gives a different message from a
  // container without a parent.
  set_entry(n.doc, n.root_idx, "items", i(5));
  n.doc.commit();
  kestrane::base::log::CaptureSink logs;
  auto s = n.doc.state().lock();
  EXPECT_FALSE(s->resolve_path(n.doc.arena().register_container(n.list_id)));
  EXPECT_EQ(logs.with_message("Missing in parent's children").size(), 1u);
  // This text was never given a parent, so the lookup stops at once and the log entry names the
  // container's id.
  ContainerIdx orphan = n.doc.arena().register_container(ContainerID::normal(9, 3, ContainerType::text()));
  EXPECT_FALSE(s->resolve_path(orphan));
  auto deleted = logs.with_message("Missing parent - container is deleted");
  ASSERT_EQ(deleted.size(), 1u);
  ASSERT_TRUE(deleted[0].field("id"));
  EXPECT_EQ(*deleted[0].field("id"), to_string(ContainerID::normal(9, 3, ContainerType::text())));
}

TEST_F(DeepValueFixture, TreeMetaShowsItsMapValue) {
  VornDoc doc(1, env);
  ContainerIdx tree = doc.arena().register_container(ContainerID::root("t", ContainerType::tree()));
  TreeID node{1, 0};
  auto op = std::make_shared<const TreeOp>(
      TreeOp{TreeOp::Kind::Create, node, std::nullopt, std::make_shared<const Bytes>(Bytes{0x80})});
  ASSERT_TRUE(doc.run_in_txn(
      [&](Transaction& txn) { return txn.apply_local_op(tree, RawOp{tree, {}, 0, *op}, OpContent(op)); }));
  // The meta map of a tree node has the node's own peer and counter as its id, here 1 and 0, with
  // the kind map.
  ContainerID meta = ContainerID::normal(1, 0, ContainerType::map());
  set_entry(doc, doc.arena().register_container(meta), "title", VornValue::from_str("a"));
  doc.commit();
  VornValue v = doc.get_deep_value();
  // A tree shows as a list of nodes, each a map with its meta under "meta". The reference points
  // into v, which must stay alive while it is used.
  const VornValue& n0 = v.as_map().entries.at("t").as_list().at(0);
  EXPECT_EQ(n0.as_map().entries.at("meta"), map_of({{"title", VornValue::from_str("a")}}));
  auto s = doc.state().lock();
  auto path = s->resolve_path(doc.arena().register_container(meta));
  ASSERT_TRUE(path);
  // The last step to a meta map is the tree node's id, where a child of a map would have a key.
  EXPECT_EQ(path->back().second, ChildIndex{node});
}

// One value per root name: a non-empty root beats an empty one; hidden and
// deleted roots drop out only when empty.
TEST_F(DeepValueFixture, RootSelectionAndHiding) {
  VornDoc doc(1, env);
  ListHandler list = doc.get_list("x");
  ASSERT_TRUE(list.push(i(1)));
  MapHandler same_name = doc.get_map("x");
  ASSERT_TRUE(same_name.insert("a", i(1)));
  // Leaves a map that was written to but is empty, so it competes with the non-empty list for the
  // name "x" and loses.
  ASSERT_TRUE(same_name.delete_("a"));
  TextHandler empty = doc.get_text("e");
  ASSERT_TRUE(empty.insert_unicode(0, "z"));
  ASSERT_TRUE(empty.delete_unicode(0, 1));
  doc.commit();
  EXPECT_EQ(doc.get_deep_value(), map_of({{"x", VornValue::from_list({i(1)})}, {"e", VornValue::from_str("")}}));

  doc.config().hidden_roots->lock()->insert(ContainerID::root("e", ContainerType::text()));
  // Hiding the list has no effect because it holds a value; only the emptied text disappears from
  // the result.
  doc.config().hidden_roots->lock()->insert(ContainerID::root("x", ContainerType::list()));
  EXPECT_EQ(doc.get_deep_value(), map_of({{"x", VornValue::from_list({i(1)})}}));
  doc.config().hidden_roots->lock()->clear();
  // The hidden set was cleared first, so the text is now left out by this setting alone.
  doc.config().hide_empty_roots->store(true);
  EXPECT_EQ(doc.get_deep_value(), map_of({{"x", VornValue::from_list({i(1)})}}));
}

}  // namespace
}  // namespace vorn
