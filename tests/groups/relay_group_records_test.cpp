/*
 * Checks the readers that turn JSON about groups into records, and the helper that edits a roster
 * of member ids. Each reader is fed literal JSON and yields either a whole record or nothing, so
 * one bad entry costs the caller the full list.
 */
#include "groups/relay_group_records.h"

#include <gtest/gtest.h>

namespace kestrane::groups {
namespace {

TEST(RelayGroupRecords, UserGroupsReader) {
  const struct {
    const char* name;
    const char* text;
    bool readable;
  } cases[] = {
      {"empty list", R"({"groups":[]})", true},
      {"no groups", R"({})", false},
      {"numeric created_at", R"({"groups":[{"group_id":"g","name":"n","created_at":5}]})", false},
      {"one bad among good",
       R"({"groups":[{"group_id":"g","name":"n","created_at":"t"},{"group_id":"h","name":null,"created_at":"t"}]})",
       false},
      {"unknown members skipped", R"({"x":1,"groups":[{"y":[],"group_id":"g","name":"n","created_at":"t"}]})", true},
      {"groups not an array", R"({"groups":{}})", false},
      {"trailing", R"({"groups":[]}x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UserGroupsPayload::from_json(c.text).has_value(), c.readable) << c.name;
  // Index 4 is the row with unknown members, so this depends on the order of the table: a row put
  // in before it would move the check to another text. The unknown x and y leave no trace in the
  // summary.
  auto p = UserGroupsPayload::from_json(cases[4].text);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->groups, (std::vector<protocol::UserGroupSummaryPayload>{{"g", "n", "t"}}));
}

TEST(RelayGroupRecords, GroupInfoMembersKeepTheRoleText) {
  base::json::Reader ok(std::string_view(R"([{"user_id":"u","role":"owner","joined_at":"t"}])"));
  auto members = read_group_info_members(ok);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at(0).role, "owner");
  // joined_at is missing here, and a list with such an entry is refused.
  base::json::Reader missing(std::string_view(R"([{"user_id":"u","role":"admin"}])"));
  EXPECT_FALSE(read_group_info_members(missing));
}

TEST(RelayGroupRecords, GroupErrorReader) {
  auto only_reason = GroupErrorPayload::from_json(R"({"reason":"r"})");
  ASSERT_TRUE(only_reason);
  EXPECT_FALSE(only_reason->group_id);
  // An explicit null group_id reads the same as an absent one.
  EXPECT_EQ(GroupErrorPayload::from_json(R"({"reason":"r","group_id":null})"), only_reason);
  EXPECT_EQ(GroupErrorPayload::from_json(R"({"reason":"r","group_id":"g"})")->group_id, "g");
  EXPECT_FALSE(GroupErrorPayload::from_json(R"({"group_id":"g"})"));
}

TEST(RelayGroupRecords, RemoveMemberFromRosterDropsEveryCopy) {
  std::vector<std::string> roster{"a", "b", "c", "b", "d"};
  remove_member_from_roster(roster, "b");
  EXPECT_EQ(roster, (std::vector<std::string>{"a", "c", "d"}));
  // An id that is not there leaves the roster as it was.
  remove_member_from_roster(roster, "z");
  EXPECT_EQ(roster, (std::vector<std::string>{"a", "c", "d"}));
}

}  // namespace
}  // namespace kestrane::groups
