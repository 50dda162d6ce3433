/*
 * Pins the JSON form of the group control records from both sides. Tables of texts state what the
 * readers accept or refuse, exact strings state what the writers produce, and a last test feeds
 * written records back to their readers. Absent, null and empty are told apart throughout, and
 * their treatment differs between records and members.
 */
#include "groups/group_control_payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::groups {
namespace {

// One row of a reader table: the text and whether it must parse. The name only labels a failure.
struct ControlReadCase {
  const char* name;
  std::string text;
  bool readable;
};

TEST(GroupControlPayloads, RenameReaderRules) {
  // Member order and unknown members do not matter, and white space around the object is allowed.
  // A missing, repeated or mistyped member, or text after the object, fails the whole read.
  const ControlReadCase cases[] = {
      {"three members", R"({"group_id":"group:a","new_name":"N","renamed_by":"u1"})", true},
      {"any order, unknown nested member skipped",
       R"({"x":[1,{"y":[null]}],"renamed_by":"u1","new_name":"N","group_id":"group:a"})", true},
      {"missing renamed_by", R"({"group_id":"group:a","new_name":"N"})", false},
      {"new_name twice", R"({"group_id":"g","new_name":"N","new_name":"M","renamed_by":"u"})", false},
      {"trailing white space", "{\"group_id\":\"g\",\"new_name\":\"N\",\"renamed_by\":\"u\"}  \n", true},
      {"leading white space", " \t\r\n{\"group_id\":\"g\",\"new_name\":\"N\",\"renamed_by\":\"u\"}", true},
      {"trailing character", R"({"group_id":"g","new_name":"N","renamed_by":"u"}x)", false},
      {"array form", R"(["g","N","u"])", false},
      {"number for a text", R"({"group_id":"g","new_name":5,"renamed_by":"u"})", false},
  };
  for (const auto& c : cases) {
    auto p = GroupRenamePayload::from_json(c.text);
    EXPECT_EQ(p.has_value(), c.readable) << c.name;
  }
  // Picks the reordered row by its index, so a row inserted above it would change what is checked
  // here.
  auto p = GroupRenamePayload::from_json(cases[1].text);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (GroupRenamePayload{"group:a", "N", "u1"}));
}

TEST(GroupControlPayloads, NestingDeeperThanTheLimitIsRefused) {
  std::string deep = R"({"group_id":"g","new_name":"N","renamed_by":"u","x":)";
  // The brackets balance and x is an unknown member, so only the depth of 200 can cause the
  // refusal: the limit holds inside skipped values too.
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(GroupRenamePayload::from_json(deep));
}

// The extra text goes right before the closing brace, so it must be empty or begin with a comma.
std::string commit_with(const std::string& extra) {
  return R"({"group_id":"group:a","commit_type":"add","ciphertext":"AAAA","epoch":3)" + extra + "}";
}

TEST(GroupControlPayloads, CommitMemberRules) {
  // The commit type must match in exact lower case, and the epoch must be a whole number that fits
  // 64 unsigned bits. Versions stop at 255, so 256 fails the read. For the optional members null
  // is accepted, and both the commit type and the role may also come as an object with one null
  // member.
  const ControlReadCase cases[] = {
      {"required only", commit_with(""), true},
      {"Add in other case", R"({"group_id":"g","commit_type":"Add","ciphertext":"","epoch":1})", false},
      {"KEYUPDATE", R"({"group_id":"g","commit_type":"KEYUPDATE","ciphertext":"","epoch":1})", false},
      {"commit type object form", R"({"group_id":"g","commit_type":{"remove":null},"ciphertext":"","epoch":1})",
       true},
      {"commit type number", R"({"group_id":"g","commit_type":1,"ciphertext":"","epoch":1})", false},
      {"negative epoch", R"({"group_id":"g","commit_type":"add","ciphertext":"","epoch":-1})", false},
      {"fraction epoch", R"({"group_id":"g","commit_type":"add","ciphertext":"","epoch":1.5})", false},
      {"text epoch", R"({"group_id":"g","commit_type":"add","ciphertext":"","epoch":"1"})", false},
      {"largest epoch",
       R"({"group_id":"g","commit_type":"add","ciphertext":"","epoch":18446744073709551615})", true},
      {"epoch past 64 bits",
       R"({"group_id":"g","commit_type":"add","ciphertext":"","epoch":18446744073709551616})", false},
      {"missing epoch", R"({"group_id":"g","commit_type":"add","ciphertext":""})", false},
      {"version 256", commit_with(R"(,"affected_member_rich":[2,256])"), false},
      {"null rich", commit_with(R"(,"affected_member_rich":null)"), true},
      {"number role", commit_with(R"(,"role":1)"), false},
      {"null role", commit_with(R"(,"role":null)"), true},
      {"role object form", commit_with(R"(,"role":{"admin":null})"), true},
      {"null affected member", commit_with(R"(,"affected_member":null)"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupMlsCommitPayload::from_json(c.text).has_value(), c.readable) << c.name;

  auto key_update = GroupMlsCommitPayload::from_json(
      R"({"group_id":"g","commit_type":"keyupdate","ciphertext":"","epoch":18446744073709551615})");
  ASSERT_TRUE(key_update);
  EXPECT_EQ(key_update->commit_type, GroupCommitType::KeyUpdate);
  // The largest 64-bit value must come back exactly; a reader going through a double would round
  // it up to 2^64.
  EXPECT_EQ(key_update->epoch, 18446744073709551615ULL);
  // A null role reads as no role, not as a default one.
  EXPECT_FALSE(GroupMlsCommitPayload::from_json(commit_with(R"(,"role":null)"))->role);
  EXPECT_EQ(GroupMlsCommitPayload::from_json(commit_with(R"(,"role":{"admin":null})"))->role, GroupRole::Admin);
}

// An unknown role text is no error here, unlike an unknown commit type: it reads as Member, so
// Admin in another case grants nothing. Only a value of the wrong kind, such as null or true,
// fails the read.
TEST(GroupControlPayloads, WireRoleIsExactlyAdminOrMember) {
  const struct {
    const char* role_json;
    GroupRole expected;
  } cases[] = {
      {R"("admin")", GroupRole::Admin},   {R"("Admin")", GroupRole::Member}, {R"("ADMIN")", GroupRole::Member},
      {R"("member")", GroupRole::Member}, {R"("")", GroupRole::Member},      {R"("owner")", GroupRole::Member},
  };
  for (const auto& c : cases) {
    auto p = GroupRoleChangePayload::from_json(std::string(R"({"group_id":"g","target_user_id":"t","new_role":)") +
                                               c.role_json + R"(,"changed_by":"a"})");
    ASSERT_TRUE(p) << c.role_json;
    EXPECT_EQ(p->new_role, c.expected) << c.role_json;
  }
  EXPECT_FALSE(GroupRoleChangePayload::from_json(R"({"group_id":"g","target_user_id":"t","new_role":null,"changed_by":"a"})"));
  EXPECT_FALSE(GroupRoleChangePayload::from_json(R"({"group_id":"g","target_user_id":"t","new_role":true,"changed_by":"a"})"));
}

TEST(GroupControlPayloads, WelcomeMaps) {
  // Left without its closing brace so that each row can append members; every use has to add the
  // brace.
  const std::string base = R"({"group_id":"g","group_name":null,"welcome_data":"","member_list":["a","b"])";
  // A null map is refused, although a null group name is fine and a commit takes null for its
  // optional members. A map may only be left out, and then reads as empty.
  const ControlReadCase cases[] = {
      {"no maps", base + "}", true},
      {"null roles", base + R"(,"member_roles":null})", false},
      {"null rich", base + R"(,"member_rich":null})", false},
      {"missing member list", R"({"group_id":"g","welcome_data":""})", false},
      {"role map with object role", base + R"(,"member_roles":{"a":{"admin":null}}})", true},
      {"bad version", base + R"(,"member_data":{"a":[300]}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupMlsWelcomePayload::from_json(c.text).has_value(), c.readable) << c.name;

  auto plain = GroupMlsWelcomePayload::from_json(base + "}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->group_name);
  EXPECT_TRUE(plain->member_roles.empty());
  // A key repeated inside a map is accepted and the last value wins, so a ends as Member. A
  // repeated member of the record itself, like new_name twice above, is refused.
  auto twice = GroupMlsWelcomePayload::from_json(base + R"(,"member_roles":{"a":"admin","a":"member","b":"admin"}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->member_roles.at("a"), GroupRole::Member);
  EXPECT_EQ(twice->member_roles.at("b"), GroupRole::Admin);
}

TEST(GroupControlPayloads, WritersLeaveOutAbsentMembers) {
  GroupMlsCommitPayload commit{"group:a", GroupCommitType::Remove, "AAAA", 0, {}, {}, {}, {}};
  // The four unset optionals leave no member behind, not even a null.
  EXPECT_EQ(commit.serialize(), R"({"group_id":"group:a","commit_type":"remove","ciphertext":"AAAA","epoch":0})");
  commit.affected_member = "u2";
  commit.role = GroupRole::Admin;
  commit.affected_member_rich = VersionList{2, 6};
  // A list that is present but empty is written as [], which keeps it distinct from an absent one.
  commit.affected_member_data = VersionList{};
  EXPECT_EQ(commit.serialize(),
            R"({"group_id":"group:a","commit_type":"remove","ciphertext":"AAAA","epoch":0,"affected_member":"u2",)"
            R"("role":"admin","affected_member_rich":[2,6],"affected_member_data":[]})");

  GroupMlsWelcomePayload welcome{"group:a", {}, "AAAA", {"a"}, {}, {}, {}, {}};
  // The group name is the exception: when absent it is still written, as null, while the empty
  // maps are left out.
  EXPECT_EQ(welcome.serialize(), R"({"group_id":"group:a","group_name":null,"welcome_data":"AAAA","member_list":["a"]})");

  EXPECT_EQ((GroupRoleChangePayload{"g", "t", GroupRole::Member, "a"}).serialize(),
            R"({"group_id":"g","target_user_id":"t","new_role":"member","changed_by":"a"})");
}

TEST(GroupControlPayloads, EveryRecordReadsBackWhatItWrote) {
  // The quotes in the name test escaping, and 255 is the largest version a list can hold.
  GroupMlsWelcomePayload welcome{"group:a",
                                 "Team \"x\"",
                                 "AAAA",
                                 {"a", "b"},
                                 {{"a", GroupRole::Admin}, {"b", GroupRole::Member}},
                                 {{"a", {2}}},
                                 {{"b", {1, 255}}},
                                 "a"};
  // The read result is compared directly with the record, so a failed read fails the check as
  // well.
  EXPECT_EQ(GroupMlsWelcomePayload::from_json(welcome.serialize()), welcome);
  // The last member stays absent and must come back absent, not as an empty list.
  GroupMlsCommitPayload commit{"g", GroupCommitType::Add, "AA==", 7, "b", GroupRole::Member, VersionList{2}, {}};
  EXPECT_EQ(GroupMlsCommitPayload::from_json(commit.serialize()), commit);
  GroupMlsLeavePayload leave{"g", "c"};
  EXPECT_EQ(GroupMlsLeavePayload::from_json(leave.serialize()), leave);
  GroupMemberRemovedPayload removed{"g", "b", "a"};
  EXPECT_EQ(GroupMemberRemovedPayload::from_json(removed.serialize()), removed);
  // A bare line break is not allowed inside a JSON string, so this name survives only if the
  // writer escapes it.
  GroupRenamePayload rename{"g", "\n", "a"};
  EXPECT_EQ(GroupRenamePayload::from_json(rename.serialize()), rename);
}

}  // namespace
}  // namespace kestrane::groups
