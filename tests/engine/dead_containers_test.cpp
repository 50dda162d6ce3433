/*
 * Applies imported map diffs to a DocumentState and checks when it reports a container as deleted.
 * The tests put a child under a key, overwrite that key and ask again: get_child_index answers for
 * one step from parent to child, is_deleted for the whole way up. They also check which of these
 * answers dead_containers keeps, for children with ordinary ids and for those whose id is derived
 * from parent, key and type.
 */
#include <gtest/gtest.h>

#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"
#include "style_config.h"

namespace vorn {
namespace {

using test_support::config;

struct Doc {
  // Member initialisers run in declaration order, and both s and root use the arena, so it has to
  // stay first.
  EngineArena arena;
  DocumentState s{arena, config(), std::make_shared<const PeerID>(1)};
  ContainerIdx root = arena.register_container(ContainerID::root("m", ContainerType::map()));

  // Sets key k of map `parent` to `value` through a diff.
  void set(ContainerIdx parent, const char* k, VornValue value, Lamport lamport) {
    MapInternalDiff m;
    m.updated.emplace(InternalString(k), MapValue{std::move(value), lamport, 1});
    RecordedDocDiff b;
    b.trigger = EventTrigger::Import;
    b.diffs = std::vector<RecordedContainerDiff>{RecordedContainerDiff{parent, false, DiffMode::Import, InternalDiff(m)}};
    b.new_version = Frontiers{};
    // A fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(s.apply_diff(std::move(b), DiffMode::Import));
  }
  // Records the parent link in the arena only; the parent's map has no value for the child until
  // set puts one there.
  ContainerIdx child(ContainerID id, ContainerIdx parent) {
    ContainerIdx c = arena.register_container(id);
    arena.set_parent(c, parent);
    return c;
  }
};

TEST(DeadContainers, OverwrittenKeysKillTheSubtree) {
  Doc d;
  ContainerID inner_id = ContainerID::normal(1, 0, ContainerType::map());
  ContainerIdx inner = d.child(inner_id, d.root);
  d.set(d.root, "a", VornValue::from_container(inner_id), 1);
  ContainerID leaf_id = ContainerID::normal(1, 1, ContainerType::counter());
  ContainerIdx leaf = d.child(leaf_id, inner);
  d.set(inner, "b", VornValue::from_container(leaf_id), 2);

  EXPECT_FALSE(d.s.is_deleted(d.root));
  EXPECT_FALSE(d.s.is_deleted(leaf));
  EXPECT_EQ(d.s.get_child_index(d.root, inner_id), (ChildIndex{InternalString("a")}));
  d.set(d.root, "a", VornValue::from_i64(5), 3);  // overwritten
  EXPECT_FALSE(d.s.get_child_index(d.root, inner_id).has_value());
  EXPECT_TRUE(d.s.is_deleted(leaf));
  // This comes before is_deleted(inner) is asked, so the entry for inner stems from the question
  // about leaf.
  EXPECT_TRUE(d.s.dead_containers().at(inner.raw));  // the whole path is remembered
  EXPECT_TRUE(d.s.is_deleted(inner));

  ContainerIdx text = d.arena.register_container(ContainerID::root("t", ContainerType::text()));
  EXPECT_FALSE(d.s.get_child_index(text, leaf_id).has_value());
}

TEST(DeadContainers, MergeableChildrenAnswerFromTheMarker) {
  Doc d;
  ContainerID parent_id = ContainerID::root("m", ContainerType::map());
  ContainerID child_id = mergeable_child_id(parent_id, "k", ContainerType::text());
  d.set(d.root, "k", mergeable_marker(parent_id, "k", ContainerType::text()), 1);
  EXPECT_EQ(d.s.get_child_index(d.root, child_id), (ChildIndex{InternalString("k")}));
  // Same parent and key but another type, hence another id: a marker for text does not count for a
  // list.
  ContainerID other_kind = mergeable_child_id(parent_id, "k", ContainerType::list());
  EXPECT_FALSE(d.s.get_child_index(d.root, other_kind).has_value());
  ContainerIdx other_map = d.arena.register_container(ContainerID::root("n", ContainerType::map()));
  EXPECT_FALSE(d.s.get_child_index(other_map, child_id).has_value());

  d.set(d.root, "k", VornValue::from_i64(1), 2);
  ContainerIdx c = d.arena.register_container(child_id);
  EXPECT_TRUE(d.s.is_deleted(c));
  EXPECT_FALSE(d.s.dead_containers().contains(c.raw));  // through a mergeable child: not remembered
}

}  // namespace
}  // namespace vorn
