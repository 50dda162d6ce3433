#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "engine/doc/map_handler.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

// A walk over changes that touch more containers than it looks up along its
// slots: each container's ops must reach its own calculator, in checkouts
// back and forth and in imports made beside local edits.

namespace vorn {
namespace {

constexpr int kManyContainers = 12;

void many_containers_edit(VornDoc& doc, const std::string& tag) {
  for (int i = 0; i < kManyContainers; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(doc.get_text("t" + n).insert_unicode(0, tag + n));
    ASSERT_TRUE(doc.get_map("m" + n).insert("k", VornValue::from_string(tag + n)));
  }
  doc.commit();
}

TEST(ManyContainersWalk, EveryContainerGetsItsOwnOps) {
  kestrane::base::FakeEnv env;
  VornDoc src(1, env), remote(3, env), at_first(7, env);
  many_containers_edit(src, "a");
  const Frontiers first = src.oplog_frontiers();
  auto base = src.export_snapshot();
  ASSERT_TRUE(base);
  ASSERT_TRUE(at_first.import(*base));
  ASSERT_TRUE(remote.import(*base));
  many_containers_edit(src, "b");
  const VornValue latest = src.get_deep_value();
  // A move back and forth over both changes.
  ASSERT_TRUE(src.checkout(first));
  EXPECT_EQ(src.get_deep_value(), at_first.get_deep_value());
  ASSERT_TRUE(src.checkout_to_latest());
  EXPECT_EQ(src.get_deep_value(), latest);
  // Remote changes over every container, imported one at a time beside
  // the local change.
  const VersionVector before = remote.oplog_vv();
  many_containers_edit(remote, "c");
  many_containers_edit(remote, "d");
  auto theirs = remote.export_updates(before);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(src.import(*theirs));
  auto mine = src.export_snapshot();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(remote.import(*mine));
  EXPECT_EQ(src.get_deep_value(), remote.get_deep_value());
}

}  // namespace
}  // namespace vorn
