/*
 * Checks who may remove a member that is leaving a group, and when. Group metadata and the current
 * roster decide who is an admin, and from the same data comes an ordered list of candidates
 * without the leaver. The time since the leave then picks one name from that list. The table of
 * running elections is tested apart from this: it has a fixed size, and listing its stale entries
 * leaves them in place.
 */
#include "groups/leave_elections.h"

#include <gtest/gtest.h>

#include "groups/group_admin.h"

namespace kestrane::groups {
namespace {

using mls::GroupRole;

mls::GroupMetadata election_metadata(std::map<std::string, GroupRole> roles, std::optional<std::string> creator) {
  mls::GroupMetadata m;
  m.roles = std::move(roles);
  m.created_by = std::move(creator);
  return m;
}

// The creator stands in only while no admin entry belongs to someone on the roster. With z as sole
// admin and z gone, creator a counts as admin; with b as admin and present, a does not.
TEST(GroupAdmin, AdminIsAVerifiedMemberWithTheRole) {
  const Roster roster{"a", "b", "c"};
  const struct {
    const char* name;
    std::optional<mls::GroupMetadata> metadata;
    const char* user;
    bool admin;
  } cases[] = {
      {"admin role", election_metadata({{"a", GroupRole::Admin}, {"b", GroupRole::Member}}, {}), "a", true},
      {"member role", election_metadata({{"a", GroupRole::Admin}, {"b", GroupRole::Member}}, {}), "b", false},
      {"no entry", election_metadata({{"a", GroupRole::Admin}}, {}), "c", false},
      {"admin role but removed", election_metadata({{"a", GroupRole::Admin}, {"z", GroupRole::Admin}}, {}), "z", false},
      {"creator without admins", election_metadata({{"b", GroupRole::Member}}, "a"), "a", true},
      {"not creator without admins", election_metadata({{"b", GroupRole::Member}}, "a"), "b", false},
      {"creator when admins exist", election_metadata({{"b", GroupRole::Admin}}, "a"), "a", false},
      {"only admin entry is a removed member: creator", election_metadata({{"z", GroupRole::Admin}}, "a"), "a", true},
      {"removed creator", election_metadata({}, "z"), "z", false},
      {"empty roles, no creator", election_metadata({}, {}), "a", false},
      {"no metadata", std::nullopt, "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_verified_group_admin(c.metadata, roster, c.user), c.admin) << c.name;
}

// The candidates come out sorted whatever the roster's order, and that order matters because
// `elected_remover` walks down it. The leaver x is left out before the creator fallback is
// decided: with x as the only admin, creator b is elected.
TEST(LeaveElection, OnlyAdminsAreElectedThenTheCreator) {
  const struct {
    const char* name;
    Roster roster;
    mls::GroupMetadata metadata;
    Roster candidates;
  } cases[] = {
      {"sorted admins", {"c", "a", "b", "x"},
       election_metadata({{"c", GroupRole::Admin}, {"a", GroupRole::Admin}, {"b", GroupRole::Admin}}, {}),
       {"a", "b", "c"}},
      {"members are never elected", {"a", "b", "c", "x"}, election_metadata({{"c", GroupRole::Admin}}, "a"), {"c"}},
      {"the leaving admin is not a candidate", {"a", "b", "x"},
       election_metadata({{"x", GroupRole::Admin}}, "b"), {"b"}},
      {"creator of a group without admins", {"b", "c", "x"}, election_metadata({}, "c"), {"c"}},
      {"nobody left", {"x"}, election_metadata({{"x", GroupRole::Admin}}, {}), {}},
      {"no admin and the creator gone", {"a", "x"}, election_metadata({}, "z"), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(leave_remover_candidates(c.roster, "x", c.metadata), c.candidates) << c.name;
  EXPECT_TRUE(leave_remover_candidates({"a", "x"}, "x", std::nullopt).empty());
}

TEST(LeaveElection, DutyMovesDownTheListEveryThirtySeconds) {
  const Roster candidates{"a", "b", "c"};
  const struct {
    MonoNs elapsed_s;
    const char* on_duty;
  } cases[] = {{0, "a"}, {29, "a"}, {30, "b"}, {59, "b"}, {60, "c"}, {290, "c"}};
  // Duty passes at each full 30 seconds and stays with the last name: 59 s is one full step, so b;
  // 290 s would be nine steps, but the list ends at c.
  for (const auto& c : cases)
    EXPECT_EQ(elected_remover(candidates, c.elapsed_s * kNsPerSecond), c.on_duty) << c.elapsed_s;
  EXPECT_EQ(elected_remover({}, 0), std::nullopt);
}

TEST(LeaveElection, TableBoundAndStaleCollection) {
  LeaveElections elections;
  for (int i = 0; i < 64; ++i) elections.record("g", "m" + std::to_string(i), 1000 + static_cast<MonoNs>(i));
  elections.record("g", "m5", 5000);  // replaces, but the table was full: the earliest (m0) goes first
  // Of 64 entries m0 was evicted and m5 overwritten in place, which leaves 63. The next record,
  // for group h, therefore fits without pushing anything out.
  EXPECT_EQ(elections.size(), 63u);
  EXPECT_EQ(elections.find("g", "m0"), nullptr);
  EXPECT_EQ(elections.find("g", "m5")->started_at, 5000u);
  elections.record("h", "new", 6000);
  EXPECT_EQ(elections.size(), 64u);

  const MonoNs age = 30 * kNsPerSecond;
  LeaveElections two;
  two.record("g", "exact", 0);
  two.record("g", "older", 0);
  two.find("g", "older")->started_at = 0;
  auto stale = two.collect_stale_leave_elections(age, age);  // exactly the age: not stale
  EXPECT_TRUE(stale.empty());
  // Stale means strictly older than the age: both elections began at 0, so one nanosecond past it
  // is enough to list them.
  stale = two.collect_stale_leave_elections(age + 1, age);
  EXPECT_EQ(stale.size(), 2u);
  EXPECT_EQ(two.size(), 2u);  // collecting changes nothing
}

}  // namespace
}  // namespace kestrane::groups
