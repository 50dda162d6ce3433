#include "groups/control_watermarks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrane::groups {
namespace {

const GroupControlKey kAlicesRename{GroupControlKind::Rename, "alice", {}};

// Each rename of Alice's against the stamps of hers applied before it.
TEST(ControlWatermarks, AControlCountsOnlyWhenNewerThanItsKeysLast) {
  const struct {
    const char* name;
    std::uint64_t at;
    const char* id;
    bool newer;
  } rows[] = {
      {"later", 1'001, "m2", true},
      {"earlier", 999, "m3", false},
      {"the same one again", 1'000, "m1", false},
      {"another of the same millisecond", 1'000, "m4", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> custom{{"role:x", "admin"}};
    ControlWatermarks marks(custom);
    ASSERT_TRUE(marks.record(kAlicesRename, 1'000, "m1"));
    EXPECT_EQ(marks.is_newer(kAlicesRename, row.at, row.id), row.newer);
    EXPECT_EQ(marks.record(kAlicesRename, row.at, row.id), row.newer);
    // Once recorded, it is old too.
    EXPECT_FALSE(marks.is_newer(kAlicesRename, row.at, row.id));
    EXPECT_EQ(custom.at("role:x"), "admin");
  }
}

// A sender's stamps order its own controls of one kind and target only: a
// clock behind Alice's holds nothing of Carol's back.
TEST(ControlWatermarks, KeysAreApartAndAnUnreadableStampHoldsItsKeyBack) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const GroupControlKey bobs_role{GroupControlKind::RoleChange, "alice", "bob"};
  ASSERT_TRUE(marks.record(bobs_role, 2'000, "a"));
  ASSERT_TRUE(marks.record(kAlicesRename, 2'000, "a2"));
  EXPECT_FALSE(marks.is_newer(bobs_role, 1'000, "b"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "alice", "dave"}, 1'000, "b"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "carol", "bob"}, 1'000, "b"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Rename, "carol", {}}, 1'000, "b"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, 1'000, "b"));
  const GroupControlKey dave{GroupControlKind::RoleChange, "alice", "dave"};
  custom[ControlWatermarks::entry_name(dave)] = "not a time";
  EXPECT_FALSE(marks.is_newer(dave, 9'999'999, "c"));
}

// Past the cap the oldest stamp goes, and the floor it leaves holds back
// every control at or before it, whatever its key.
TEST(ControlWatermarks, TheOldestLeavesAFloorPastTheCap) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  auto role_of = [](std::string target) { return GroupControlKey{GroupControlKind::RoleChange, "alice", target}; };
  for (std::uint64_t i = 0; i < ControlWatermarks::kMaxEntries; ++i)
    ASSERT_TRUE(marks.record(role_of("m" + std::to_string(i)), 100 + i, "x"));
  ASSERT_TRUE(marks.record(kAlicesRename, 5'000, "y"));
  EXPECT_FALSE(custom.contains(ControlWatermarks::entry_name(role_of("m0"))));
  EXPECT_FALSE(marks.is_newer(role_of("m0"), 100, "x"));
  EXPECT_FALSE(marks.is_newer(role_of("new"), 100, "z"));
  EXPECT_TRUE(marks.is_newer(role_of("new"), 101, "z"));
}

}  // namespace
}  // namespace kestrane::groups
