#include "groups/control_watermarks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kestrane::groups {
namespace {

const GroupControlKey kRenameKey{GroupControlKind::Rename, {}};

// Each control against the stamps of the name applied before it.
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
    ASSERT_TRUE(marks.record(kRenameKey, 1'000, "m1"));
    EXPECT_EQ(marks.is_newer(kRenameKey, row.at, row.id), row.newer);
    EXPECT_EQ(marks.record(kRenameKey, row.at, row.id), row.newer);
    // Once recorded, it is old too.
    EXPECT_FALSE(marks.is_newer(kRenameKey, row.at, row.id));
    EXPECT_EQ(custom.at("role:x"), "admin");
  }
}

TEST(ControlWatermarks, KeysAreApartAndAnUnreadableStampHoldsItsKeyBack) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const GroupControlKey carol{GroupControlKind::RoleChange, "carol"};
  const GroupControlKey dave{GroupControlKind::RoleChange, "dave"};
  ASSERT_TRUE(marks.record(carol, 2'000, "a"));
  // Another member's role, the name and a leave are apart from Carol's role.
  EXPECT_TRUE(marks.is_newer(dave, 1'000, "b"));
  EXPECT_TRUE(marks.is_newer(kRenameKey, 1'000, "b"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "carol"}, 1'000, "b"));
  custom[ControlWatermarks::entry_name(dave)] = "not a time";
  EXPECT_FALSE(marks.is_newer(dave, 9'999'999, "c"));
}

// Past the cap the oldest stamp goes, and the floor it leaves holds back
// every control at or before it, whatever its key.
TEST(ControlWatermarks, TheOldestLeavesAFloorPastTheCap) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  for (std::uint64_t i = 0; i < ControlWatermarks::kMaxEntries; ++i)
    ASSERT_TRUE(marks.record(GroupControlKey{GroupControlKind::RoleChange, "m" + std::to_string(i)}, 100 + i, "x"));
  ASSERT_TRUE(marks.record(kRenameKey, 5'000, "y"));
  EXPECT_FALSE(custom.contains(ControlWatermarks::entry_name(GroupControlKey{GroupControlKind::RoleChange, "m0"})));
  EXPECT_FALSE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "m0"}, 100, "x"));
  EXPECT_FALSE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "new"}, 100, "z"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "new"}, 101, "z"));
}

}  // namespace
}  // namespace kestrane::groups
