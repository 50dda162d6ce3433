// A group's records sealed for the members of one epoch: another member
// opens them at that epoch only, under the same kind, unaltered.

#include <gtest/gtest.h>

#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::str;
using testing::text;

TEST(GroupFrameSeal, AnotherMemberOpensItAtItsEpochOnly) {
  Install a(1), b(2);
  const std::string group = a.mls->create_group("friends").value().group_id;
  auto added = a.mls->add_member(group, b.id(), b.key_package()).value();
  ASSERT_TRUE(b.mls->join_group(added.welcome).has_value());
  const SealedGroupFrame sealed = a.mls->seal_group_frame(group, "__GRP_RENAME__", text("the record")).value();
  EXPECT_EQ(sealed.epoch, 1u);
  auto opened = b.mls->open_group_frame(group, sealed.epoch, "__GRP_RENAME__", sealed.sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(str(*opened), "the record");

  base::Bytes altered = sealed.sealed;
  altered.back() ^= 1;
  const struct {
    const char* name;
    std::string group_id;
    std::uint64_t epoch;
    const char* label;
    base::Bytes bytes;
    MlsError::Kind refusal;
  } refused[] = {
      {"another kind of frame", group, 1, "__GRP_ROLE_CHG__", sealed.sealed, MlsError::Kind::Decryption},
      {"altered", group, 1, "__GRP_RENAME__", altered, MlsError::Kind::Decryption},
      {"cut short", group, 1, "__GRP_RENAME__", base::Bytes(20, 0), MlsError::Kind::Decryption},
      {"named for another epoch", group, 0, "__GRP_RENAME__", sealed.sealed, MlsError::Kind::SessionDesync},
      {"for a group not held", "group:elsewhere", 1, "__GRP_RENAME__", sealed.sealed, MlsError::Kind::GroupNotFound},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto r = b.mls->open_group_frame(row.group_id, row.epoch, row.label, row.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), row.refusal);
  }

  // Once the group moved on, what was sealed before no longer opens.
  auto update = a.mls->self_update(group).value();
  ASSERT_TRUE(b.mls->process_group_message(update, a.id()).has_value());
  auto stale = b.mls->open_group_frame(group, sealed.epoch, "__GRP_RENAME__", sealed.sealed);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), MlsError::Kind::SessionDesync);
}

// A member a commit or two took further still opens, where asked, what was
// sealed at the epochs it left lately: the keys of the last four, the
// commits its own or received, and none once it no longer holds the group.
TEST(GroupFrameSeal, WhatWasSealedAtARecentEpochOpensWhereAsked) {
  using Epochs = MlsManager::FrameEpochs;
  Install a(1), b(2);
  const std::string group = a.mls->create_group("friends").value().group_id;
  auto added = a.mls->add_member(group, b.id(), b.key_package()).value();
  ASSERT_TRUE(b.mls->join_group(added.welcome).has_value());
  const SealedGroupFrame at_one = a.mls->seal_group_frame(group, "__GRP_RENAME__", text("at one")).value();
  ASSERT_TRUE(b.mls->process_group_message(a.mls->self_update(group).value(), a.id()).has_value());
  const SealedGroupFrame at_two = a.mls->seal_group_frame(group, "__GRP_RENAME__", text("at two")).value();
  auto open = [&](const SealedGroupFrame& f, Epochs accepted) {
    return b.mls->open_group_frame(group, f.epoch, "__GRP_RENAME__", f.sealed, accepted);
  };
  ASSERT_TRUE(open(at_one, Epochs::Recent).has_value());
  EXPECT_EQ(str(*open(at_one, Epochs::Recent)), "at one");
  EXPECT_EQ(open(at_one, Epochs::Current).error().kind(), MlsError::Kind::SessionDesync);
  // Its own commits: after four more, epochs 2 to 5 are kept.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.mls->self_update(group).has_value());
  EXPECT_EQ(b.mls->group_info(group).value()->epoch, 6u);
  EXPECT_EQ(open(at_one, Epochs::Recent).error().kind(), MlsError::Kind::SessionDesync);
  ASSERT_TRUE(open(at_two, Epochs::Recent).has_value());
  EXPECT_EQ(str(*open(at_two, Epochs::Recent)), "at two");
  // Altered, it still does not open; for an epoch to come, it never does.
  base::Bytes altered = at_two.sealed;
  altered.back() ^= 1;
  EXPECT_EQ(b.mls->open_group_frame(group, 2, "__GRP_RENAME__", altered, Epochs::Recent).error().kind(),
            MlsError::Kind::Decryption);
  EXPECT_EQ(b.mls->open_group_frame(group, 7, "__GRP_RENAME__", at_two.sealed, Epochs::Recent).error().kind(),
            MlsError::Kind::SessionDesync);
  ASSERT_TRUE(b.mls->leave_group(group).has_value());
  EXPECT_EQ(open(at_two, Epochs::Recent).error().kind(), MlsError::Kind::GroupNotFound);
}

}  // namespace
}  // namespace kestrane::mls
