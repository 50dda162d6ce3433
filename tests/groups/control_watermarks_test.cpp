#include "groups/control_watermarks.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kestrane::groups {
namespace {

const GroupControlKey kAlicesRename{GroupControlKind::Rename, "alice", {}};
// A plain control names no epoch; the clock of the device judging it.
constexpr std::optional<std::uint64_t> kPlain;
constexpr std::uint64_t kNow = 1'700'000'000'000;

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
    ASSERT_TRUE(marks.record(kAlicesRename, 1'000, kPlain, "m1", kNow));
    EXPECT_EQ(marks.is_newer(kAlicesRename, row.at, kPlain, row.id, kNow), row.newer);
    EXPECT_EQ(marks.record(kAlicesRename, row.at, kPlain, row.id, kNow), row.newer);
    // Once recorded, it is old too.
    EXPECT_FALSE(marks.is_newer(kAlicesRename, row.at, kPlain, row.id, kNow));
    EXPECT_EQ(custom.at("role:x"), "admin");
  }
}

// A sender's stamps order its own controls of one kind and target only: a
// clock behind Alice's holds nothing of Carol's back.
TEST(ControlWatermarks, KeysAreApartAndAnUnreadableStampHoldsItsKeyBack) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const GroupControlKey bobs_role{GroupControlKind::RoleChange, "alice", "bob"};
  ASSERT_TRUE(marks.record(bobs_role, 2'000, kPlain, "a", kNow));
  ASSERT_TRUE(marks.record(kAlicesRename, 2'000, kPlain, "a2", kNow));
  EXPECT_FALSE(marks.is_newer(bobs_role, 1'000, kPlain, "b", kNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "alice", "dave"}, 1'000, kPlain, "b", kNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::RoleChange, "carol", "bob"}, 1'000, kPlain, "b", kNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Rename, "carol", {}}, 1'000, kPlain, "b", kNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, 1'000, kPlain, "b", kNow));
  const GroupControlKey dave{GroupControlKind::RoleChange, "alice", "dave"};
  custom[ControlWatermarks::entry_name(dave)] = "not a time";
  EXPECT_FALSE(marks.is_newer(dave, 9'999'999, kPlain, "c", kNow));
}

// Past the cap the oldest stamp goes, and the floor it leaves holds back
// every control of its sender at or before it, whatever its key.
TEST(ControlWatermarks, TheOldestLeavesAFloorPastTheCap) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  auto role_of = [](std::string target) { return GroupControlKey{GroupControlKind::RoleChange, "alice", target}; };
  for (std::uint64_t i = 0; i < ControlWatermarks::kMaxEntries; ++i)
    ASSERT_TRUE(marks.record(role_of("m" + std::to_string(i)), 100 + i, kPlain, "x", kNow));
  ASSERT_TRUE(marks.record(kAlicesRename, 5'000, kPlain, "y", kNow));
  EXPECT_FALSE(custom.contains(ControlWatermarks::entry_name(role_of("m0"))));
  EXPECT_FALSE(marks.is_newer(role_of("m0"), 100, kPlain, "x", kNow));
  EXPECT_FALSE(marks.is_newer(role_of("new"), 100, kPlain, "z", kNow));
  EXPECT_TRUE(marks.is_newer(role_of("new"), 101, kPlain, "z", kNow));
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
      {"plain, later", kPlain, 10'001, true},
      {"plain, earlier", kPlain, 9'999, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> custom;
    ControlWatermarks marks(custom);
    ASSERT_TRUE(marks.record(kAlicesRename, 10'000, 5, "m1", kNow));
    EXPECT_EQ(marks.is_newer(kAlicesRename, row.at, row.epoch, "m2", kNow), row.newer);
  }
}

// Whatever the freshness setting, a control signed further ahead than the
// window's 48 hours is refused and leaves nothing behind.
TEST(ControlWatermarks, AStampTooFarAheadIsRefused) {
  using V = ControlWatermarks::Verdict;
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const std::uint64_t edge = kNow + ControlWatermarks::kMaxAheadMs;
  EXPECT_EQ(marks.judge(kAlicesRename, edge + 1, 3, "far", kNow), V::StampedAhead);
  EXPECT_FALSE(marks.record(kAlicesRename, edge + 1, 3, "far", kNow));
  EXPECT_TRUE(custom.empty());
  EXPECT_EQ(marks.judge(kAlicesRename, edge, 3, "edge", kNow), V::Newer);
}

// Stamps that earlier versions stored (a time, with or without ids, and one
// floor for every sender) still load and hold back what they covered; one
// far ahead of this device's clock, which no window takes, counts as absent.
TEST(ControlWatermarks, StoredStampsOfEarlierVersionsStillLoad) {
  const std::string ten_years_on = std::to_string(kNow + 315'360'000'000);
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
      {"a floor ten years ahead", {{"ctrl_at:floor", ten_years_on}}, carols_rename, kNow, true},
      {"a stamp ten years ahead", {{"ctrl_at:name:alice", ten_years_on + " m1"}}, kAlicesRename, kNow, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> custom = row.stored;
    ControlWatermarks marks(custom);
    EXPECT_EQ(marks.is_newer(row.key, row.at, 7, "m1", kNow), row.newer);
    if (!row.newer) continue;
    // What it records in its place is ordered by its epoch from then on.
    ASSERT_TRUE(marks.record(row.key, row.at, 7, "m1", kNow));
    EXPECT_FALSE(marks.is_newer(row.key, row.at + 1, 6, "m2", kNow));
    EXPECT_TRUE(marks.is_newer(row.key, row.at + 1, 8, "m2", kNow));
  }
}

// One sender holding every key of the cap gives up its own oldest stamps:
// the floor they leave is its own, and holds nothing of anyone else's back.
TEST(ControlWatermarks, OneSenderFillingTheCapFloorsOnlyItself) {
  std::map<std::string, std::string> custom;
  ControlWatermarks marks(custom);
  const std::uint64_t ahead = kNow + ControlWatermarks::kMaxAheadMs - 1;
  ASSERT_TRUE(marks.record(GroupControlKey{GroupControlKind::Rename, "carol", {}}, kNow - 5, 2, "c0", kNow));
  for (std::size_t i = 0; i < ControlWatermarks::kMaxEntries; ++i)
    ASSERT_TRUE(marks.record(GroupControlKey{GroupControlKind::RoleChange, "alice", "m" + std::to_string(i)}, ahead,
                             2, "a" + std::to_string(i), kNow));
  EXPECT_TRUE(custom.contains("ctrl_at:name:carol"));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Rename, "carol", {}}, kNow, 2, "c1", kNow));
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "bob", {}}, kNow, 2, "b1", kNow));
  EXPECT_FALSE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, kNow, 2, "a", kNow));
  // Her next epoch is past her floor.
  EXPECT_TRUE(marks.is_newer(GroupControlKey{GroupControlKind::Leave, "alice", {}}, kNow, 3, "a", kNow));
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
  EXPECT_TRUE(marks.is_newer(kAlicesRename, 1, 1, "m", kNow));
}

}  // namespace
}  // namespace kestrane::groups
