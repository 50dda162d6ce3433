#include "groups/control_watermarks.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kestrane::groups {
namespace {

const GroupControlKey kAlicesRename{GroupControlKind::Rename, "alice", {}};
// A plain control names no epoch; the clock of the device judging it.
constexpr std::optional<std::uint64_t> kPlainControl;
constexpr std::uint64_t kWatermarkNow = 1'700'000'000'000;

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
    ASSERT_TRUE(marks.record(kAlicesRename, 1'000, kPlainControl, "m1", kWatermarkNow));
    EXPECT_EQ(marks.is_newer(kAlicesRename, row.at, kPlainControl, row.id, kWatermarkNow), row.newer);
    EXPECT_EQ(marks.record(kAlicesRename, row.at, kPlainControl, row.id, kWatermarkNow), row.newer);
    // Once recorded, it is old too.
    EXPECT_FALSE(marks.is_newer(kAlicesRename, row.at, kPlainControl, row.id, kWatermarkNow));
    EXPECT_EQ(custom.at("role:x"), "admin");
  }
}

// A sender's stamps order its own controls of one kind and target only: a
// clock behind Alice's holds nothing of Carol's back.
TEST(ControlWatermarks, KeysAreApartAndAnUnreadableStampHoldsItsKeyBack) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const GroupControlKey bobs_role{GroupControlKind::RoleChange, "alice", "bob"};
  ASSERT_TRUE(marks.record(bobs_role, 2'000, kPlainControl, "a", kWatermarkNow));
  ASSERT_TRUE(marks.record(kAlicesRename, 2'000, kPlainControl, "a2", kWatermarkNow));
  EXPECT_FALSE(marks.is_newer(bobs_role, 1'000, kPlainControl, "b", kWatermarkNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "alice", "dave"}, 1'000, kPlainControl, "b", kWatermarkNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "carol", "bob"}, 1'000, kPlainControl, "b", kWatermarkNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Rename, "carol", {}}, 1'000, kPlainControl, "b", kWatermarkNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, 1'000, kPlainControl, "b", kWatermarkNow));
  const GroupControlKey dave{GroupControlKind::RoleChange, "alice", "dave"};
  custom[ControlWatermarks::entry_name(dave)] = "not a time";
  EXPECT_FALSE(marks.is_newer(dave, 9'999'999, kPlainControl, "c", kWatermarkNow));
}

// Past the cap the oldest stamp goes, and the floor it leaves holds back
// every control of its sender at or before it, whatever its key.
TEST(ControlWatermarks, TheOldestLeavesAFloorPastTheCap) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  auto role_of = [](std::string target) { return GroupControlKey{GroupControlKind::RoleChange, "alice", target}; };
  for (std::uint64_t i = 0; i < ControlWatermarks::kMaxEntries; ++i)
    ASSERT_TRUE(marks.record(role_of("m" + std::to_string(i)), 100 + i, kPlainControl, "x", kWatermarkNow));
  ASSERT_TRUE(marks.record(kAlicesRename, 5'000, kPlainControl, "y", kWatermarkNow));
  EXPECT_FALSE(custom.contains(ControlWatermarks::entry_name(role_of("m0"))));
  EXPECT_FALSE(marks.is_newer(role_of("m0"), 100, kPlainControl, "x", kWatermarkNow));
  EXPECT_FALSE(marks.is_newer(role_of("new"), 100, kPlainControl, "z", kWatermarkNow));
  EXPECT_TRUE(marks.is_newer(role_of("new"), 101, kPlainControl, "z", kWatermarkNow));
}

// A sealed control is ordered by the epoch it was sealed at before its
// time, so a clock that went back orders nothing wrongly across a commit;
// a plain one, or one against a stamp without an epoch, by its time.
TEST(ControlWatermarks, EpochsOrderBeforeTimes) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> epoch;
    std::uint64_t at;
    bool newer;
  } rows[] = {
      {"a later epoch, stamped earlier", 6, 1'000, true},
      {"an earlier epoch, stamped later", 4, 99'999, false},
      {"the same epoch, earlier", 5, 9'999, false},
      {"the same epoch, later", 5, 10'001, true},
      {"plain, later", kPlainControl, 10'001, true},
      {"plain, earlier", kPlainControl, 9'999, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> custom;
    ControlWatermarks marks(custom);
    ASSERT_TRUE(marks.record(kAlicesRename, 10'000, 5, "m1", kWatermarkNow));
    EXPECT_EQ(marks.is_newer(kAlicesRename, row.at, row.epoch, "m2", kWatermarkNow), row.newer);
  }
}

// Whatever the freshness setting, a control signed further ahead than the
// window's 48 hours is refused and leaves nothing behind.
TEST(ControlWatermarks, AStampTooFarAheadIsRefused) {
  using V = ControlWatermarks::Verdict;
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const std::uint64_t edge = kWatermarkNow + ControlWatermarks::kMaxAheadMs;
  EXPECT_EQ(marks.judge(kAlicesRename, edge + 1, 3, "far", kWatermarkNow), V::StampedAhead);
  EXPECT_FALSE(marks.record(kAlicesRename, edge + 1, 3, "far", kWatermarkNow));
  EXPECT_TRUE(custom.empty());
  EXPECT_EQ(marks.judge(kAlicesRename, edge, 3, "edge", kWatermarkNow), V::Newer);
}

// Stamps that earlier versions stored (a time, with or without ids, and one
// floor for every sender) still load and hold back what they covered; one
// far ahead of this device's clock, which no window takes, counts as absent.
TEST(ControlWatermarks, StoredStampsOfEarlierVersionsStillLoad) {
  const std::string ten_years_on = std::to_string(kWatermarkNow + 315'360'000'000);
  const GroupControlKey bobs_role{GroupControlKind::RoleChange, "alice", "bob"};
  const GroupControlKey carols_rename{GroupControlKind::Rename, "carol", {}};
  const struct {
    const char* name;
    std::map<std::string, std::string> stored;
    GroupControlKey key;
    std::uint64_t at;
    bool newer;
  } rows[] = {
      {"a time and its id, later", {{"ctrl_at:name:alice", "2000 m1"}}, kAlicesRename, 3'000, true},
      {"a time and its id, earlier", {{"ctrl_at:name:alice", "2000 m1"}}, kAlicesRename, 1'000, false},
      {"a time and its id, the same one", {{"ctrl_at:name:alice", "2000 m1"}}, kAlicesRename, 2'000, false},
      {"a time alone", {{"ctrl_at:role:alice:bob", "2000"}}, bobs_role, 1'999, false},
      {"the floor, for another sender", {{"ctrl_at:floor", "5000"}}, carols_rename, 4'000, false},
      {"the floor, past it", {{"ctrl_at:floor", "5000"}}, carols_rename, 5'001, true},
      {"a floor ten years ahead", {{"ctrl_at:floor", ten_years_on}}, carols_rename, kWatermarkNow, true},
      {"a stamp ten years ahead", {{"ctrl_at:name:alice", ten_years_on + " m1"}}, kAlicesRename, kWatermarkNow, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> custom = row.stored;
    ControlWatermarks marks(custom);
    EXPECT_EQ(marks.is_newer(row.key, row.at, 7, "m1", kWatermarkNow), row.newer);
    if (!row.newer) continue;
    // What it records in its place is ordered by its epoch from then on.
    ASSERT_TRUE(marks.record(row.key, row.at, 7, "m1", kWatermarkNow));
    EXPECT_FALSE(marks.is_newer(row.key, row.at + 1, 6, "m2", kWatermarkNow));
    EXPECT_TRUE(marks.is_newer(row.key, row.at + 1, 8, "m2", kWatermarkNow));
  }
}

// One sender holding every key of the cap gives up its own oldest stamps:
// the floor they leave is its own, and holds nothing of anyone else's back.
TEST(ControlWatermarks, OneSenderFillingTheCapFloorsOnlyItself) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const std::uint64_t ahead = kWatermarkNow + ControlWatermarks::kMaxAheadMs - 1;
  ASSERT_TRUE(marks.record(GroupControlKey{GroupControlKind::Rename, "carol", {}}, kWatermarkNow - 5, 2, "c0", kWatermarkNow));
  for (std::size_t i = 0; i < ControlWatermarks::kMaxEntries; ++i)
    ASSERT_TRUE(marks.record(GroupControlKey{GroupControlKind::RoleChange, "alice", "m" + std::to_string(i)}, ahead,
                             2, "a" + std::to_string(i), kWatermarkNow));
  EXPECT_TRUE(custom.contains("ctrl_at:name:carol"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Rename, "carol", {}}, kWatermarkNow, 2, "c1", kWatermarkNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "bob", {}}, kWatermarkNow, 2, "b1", kWatermarkNow));
  EXPECT_FALSE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, kWatermarkNow, 2, "a", kWatermarkNow));
  // Her next epoch is past her floor.
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, kWatermarkNow, 3, "a", kWatermarkNow));
}

// The sending side: a device whose clock stands behind a control it sent
// at the group's epoch moves the group on before its next one.
TEST(ControlWatermarks, AClockBehindWhatThisDeviceSentAsksForAFreshEpoch) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  EXPECT_FALSE(marks.needs_fresh_epoch(3, 1'000));
  ASSERT_TRUE(marks.note_sent(3, 5'000));
  EXPECT_FALSE(marks.note_sent(3, 5'000));
  EXPECT_TRUE(marks.needs_fresh_epoch(3, 4'999));
  EXPECT_FALSE(marks.needs_fresh_epoch(3, 5'000));
  EXPECT_FALSE(marks.needs_fresh_epoch(4, 1'000));
  // What it sent is no key of a received control.
  EXPECT_TRUE(marks.is_newer(kAlicesRename, 1, 1, "m", kWatermarkNow));
}

}  // namespace
}  // namespace kestrane::groups
