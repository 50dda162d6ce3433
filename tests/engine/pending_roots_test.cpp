/*
 * Builds updates on one replica that leave out an early change, imports them into a fresh one, and
 * looks in its state's store for the root containers. Exporting from a version vector taken
 * between two commits makes the gap: the import succeeds but reports pending. The tests check that
 * roots named by waiting changes are present, and that roots named by the left-out change, or only
 * asked for through a handler, are not.
 */
#include <gtest/gtest.h>

#include "base/fake_env.h"
#include "engine/doc/list_handler.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// Root containers named only by imported changes that wait for a missing
// dependency are in the document state all the same.

namespace vorn {
namespace {

// Asks the store itself, under the state's lock, which the temporary holds until the whole
// expression is done.
bool pending_roots_held(VornDoc& doc, std::string_view name, ContainerType type) {
  return doc.state().lock()->store().contains(ContainerID::root(name, type));
}

TEST(PendingRoots, RootsOfWaitingChangesAreInTheState) {
  kestrane::base::FakeEnv env;
  VornDoc a(1, env);
  ASSERT_TRUE(a.get_text("first").insert_unicode(0, "abc"));
  a.commit();
  // Taken between the commits, so the export below starts after "first" and b lacks what the
  // second change depends on.
  const VersionVector after_first = a.oplog_vv();
  ASSERT_TRUE(a.get_map("second").insert("k", VornValue::from_i64(1)));
  a.commit();
  // The third builds on the second, which waits itself: both count.
  ASSERT_TRUE(a.get_list("third").push(VornValue::from_i64(2)));
  a.commit();
  auto later = a.export_updates(after_first);
  ASSERT_TRUE(later);

  VornDoc b(2, env);
  auto status = b.import(*later);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending);
  EXPECT_TRUE(pending_roots_held(b, "second", ContainerType::map()));
  EXPECT_TRUE(pending_roots_held(b, "third", ContainerType::list()));
  EXPECT_FALSE(pending_roots_held(b, "first", ContainerType::text()));

  // Once the missing change comes, everything applies.
  auto first = a.export_updates({});
  ASSERT_TRUE(first);
  // This export starts from nothing, so it brings the first change along with the two b already
  // holds as waiting.
  status = b.import(*first);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->pending);
  EXPECT_EQ(b.get_text("first").to_string(), "abc");
  EXPECT_EQ(b.get_list("third").len(), 1u);
}

TEST(PendingRoots, ChangesThatApplyAddNoRootOfTheirOwn) {
  kestrane::base::FakeEnv env;
  VornDoc a(1, env);
  ASSERT_TRUE(a.get_map("settings").insert("k", VornValue::from_i64(1)));
  a.commit();
  auto all = a.export_updates({});
  ASSERT_TRUE(all);
  VornDoc b(2, env);
  // Asking for a handler without editing through it must not put the root in the state.
  b.get_list("untouched");
  auto status = b.import(*all);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->pending);
  EXPECT_TRUE(pending_roots_held(b, "settings", ContainerType::map()));
  EXPECT_FALSE(pending_roots_held(b, "untouched", ContainerType::list()));
}

TEST(PendingRoots, WaitingChangeAfterOnesThatApply) {
  kestrane::base::FakeEnv env;
  // Peer 3's second change waits for its first; peer 1's change, earlier in
  // the batch, applies.
  VornDoc c(3, env);
  ASSERT_TRUE(c.get_text("held_back").insert_unicode(0, "x"));
  c.commit();
  const VersionVector after_held_back = c.oplog_vv();
  ASSERT_TRUE(c.get_map("late").insert("k", VornValue::from_i64(1)));
  c.commit();
  VornDoc a(1, env);
  ASSERT_TRUE(a.get_list("early").push(VornValue::from_i64(2)));
  a.commit();
  auto from_c = c.export_updates({});
  auto from_a = a.export_updates({});
  ASSERT_TRUE(from_c && from_a);
  VornDoc both(4, env);
  ASSERT_TRUE(both.import(*from_a));
  ASSERT_TRUE(both.import(*from_c));
  // The vector covers peer 3's counter 0 only, so the batch has all of peer 1 and peer 3 from
  // counter 1 on.
  auto batch = both.export_updates(after_held_back);
  ASSERT_TRUE(batch);

  VornDoc b(2, env);
  auto status = b.import(*batch);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending);
  EXPECT_EQ(b.get_list("early").len(), 1u);
  EXPECT_TRUE(pending_roots_held(b, "late", ContainerType::map()));
  EXPECT_FALSE(pending_roots_held(b, "held_back", ContainerType::text()));
}

}  // namespace
}  // namespace vorn
