/*
 * Runs groups between separate installs, each with its own storage, and checks both what the calls
 * return and which records are left. A creates the group and the others come in through a Welcome.
 * Every commit moves the epoch by one, so it has to be handed to the members already there, in
 * order, before they can follow later traffic. Several tests make the storage refuse a label or
 * alter a record directly, to see what survives in memory and on disk. The metadata test at the
 * end needs no group and works on stored records alone.
 */
#include <gtest/gtest.h>

#include "mls_fixture.h"
#include "rfc9420/storage.h"

namespace kestrane::mls {
namespace {

using testing::Install;
using testing::str;
using testing::text;

struct Trio : ::testing::Test {
  Install a{1}, b{2}, c{3};
  std::string group_id;

  void SetUp() override {
    auto info = a.mls->create_group("friends");
    ASSERT_TRUE(info.has_value()) << info.error().display();
    group_id = info->group_id;
  }

  // A adds `who`, who joins; the other members follow the commit.
  void add(Install& who, std::vector<Install*> followers = {}) {
    // A itself is at the new epoch once this returns. With B added and then C, the group stands at
    // epoch 2.
    auto added = a.mls->add_member(group_id, who.id(), who.key_package());
    ASSERT_TRUE(added.has_value()) << added.error().display();
    // A member already in the group but left out of `followers` stays at the old epoch and cannot
    // read what is sent at the new one.
    for (Install* f : followers) {
      auto outcome = f->mls->process_group_message(added->commit, a.id());
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      // Success with an empty optional means a commit was applied; a message would have given its
      // text.
      EXPECT_FALSE(outcome->has_value());
    }
    auto joined = who.mls->process_welcome(added->welcome);
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    EXPECT_EQ(joined->name, std::optional<std::string>("friends"));
  }
};

TEST_F(Trio, CreatedGroupHasItsRecordsAndSummary) {
  // 42 characters are the 6 of "group:" and the 36 of a UUID in text form.
  EXPECT_EQ(group_id.size(), 42u);
  EXPECT_TRUE(group_id.starts_with("group:"));
  // In a UUID's text the version digit stands at index 14, after 8 digits, a dash, 4 digits and a
  // dash; a random UUID has '4' there.
  EXPECT_EQ(group_id[6 + 14], '4');
  // The marker holds the epoch in eight bytes, lowest byte first, so a new group's is all zeros
  // and epoch 1 begins with a 1.
  EXPECT_EQ(a.storage->records.at({"group_state", group_id}), base::Bytes(8, 0));
  auto info = a.mls->group_info(group_id).value();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->members, std::vector<std::string>{a.id()});
  EXPECT_EQ(info->name, std::optional<std::string>("friends"));
  EXPECT_EQ(info->created_at_ms, info->last_activity_ms);
  EXPECT_FALSE(info->is_session);
  auto metadata = a.mls->load_group_metadata(group_id).value();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->role_of(a.id()), GroupRole::Admin);
  EXPECT_EQ(a.mls->list_groups().value(), std::vector<std::string>{group_id});
}

TEST_F(Trio, MembersJoinMessageAndLeave) {
  add(b);
  add(c, {&b});
  auto sent = b.mls->encrypt_group_message(group_id, text("to all"));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(str(a.mls->process_incoming(*sent, b.id()).value()), "to all");
  EXPECT_EQ(str(c.mls->process_incoming(*sent, b.id()).value()), "to all");

  auto update = c.mls->self_update(group_id);
  ASSERT_TRUE(update.has_value()) << update.error().display();
  EXPECT_EQ(update->epoch, 3u);
  // A and B both have to take C's update before A commits again, since the removal is made on top
  // of epoch 3.
  ASSERT_TRUE(a.mls->process_group_message(*update, c.id()).has_value());
  ASSERT_TRUE(b.mls->process_group_message(*update, c.id()).has_value());

  auto removed = a.mls->remove_member(group_id, b.id());
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_EQ(removed->epoch, 4u);
  // Only C has to follow this commit: A made it and B is the one removed.
  ASSERT_TRUE(c.mls->process_group_message(*removed, a.id()).has_value());
  EXPECT_EQ(a.mls->group_info(group_id).value()->members.size(), 2u);

  auto missing = a.mls->remove_member(group_id, b.id());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "User not found in group: " + b.id());
  // An admin cannot remove itself this way; `leave_group` below is how an install gives up its own
  // copy.
  auto self = a.mls->remove_member(group_id, a.id());
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().kind(), MlsError::Kind::RemoveMember);

  ASSERT_TRUE(c.mls->leave_group(group_id).has_value());
  EXPECT_FALSE(c.mls->has_group(group_id).value());
}

// A group stays in memory between sends, receipts, commits and queries: none
// reads its state from storage again. A failed operation drops it, and the
// next one reads storage.
TEST_F(Trio, GroupTrafficStaysInMemory) {
  add(b);
  add(c, {&b});
  // Joining reads and writes storage, so the counts start again here and cover the traffic alone.
  for (Install* m : {&a, &b, &c}) m->storage->reset_counts();
  for (int i = 0; i < 3; ++i) {
    auto sent = a.mls->encrypt_group_message(group_id, text("to all"));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_EQ(str(b.mls->process_incoming(*sent, a.id()).value()), "to all");
  }
  auto update = c.mls->self_update(group_id);
  ASSERT_TRUE(update.has_value());
  ASSERT_TRUE(a.mls->process_group_message(*update, c.id()).has_value());
  EXPECT_TRUE(a.mls->has_group(group_id).value());
  EXPECT_EQ(a.mls->group_info(group_id).value()->epoch, 3u);
  // Only the metadata: for the name (A), touched by the update (C).
  EXPECT_EQ(a.storage->loads, 1);
  EXPECT_EQ(b.storage->loads, 0);
  EXPECT_EQ(c.storage->loads, 1);

  // A label in `fail_labels` fails one write and then works again, which is why the second send
  // succeeds with nothing reset.
  c.storage->fail_labels.insert("message_secrets");
  // The send must fail when its key state cannot be saved: a message given out anyway could have
  // its key used again after a reload.
  ASSERT_FALSE(c.mls->encrypt_group_message(group_id, text("lost")).has_value());
  auto sent = c.mls->encrypt_group_message(group_id, text("read again"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_GT(c.storage->loads, 0);
  EXPECT_EQ(str(a.mls->process_incoming(*sent, c.id()).value()), "read again");
}

// The marker is written when the epoch moves; one whose write failed is
// written with the next message, an unchanged one is not written again.
TEST_F(Trio, AMarkerThatFailedIsWrittenWithTheNextMessage) {
  add(b);
  auto update = a.mls->self_update(group_id);
  ASSERT_TRUE(update.has_value());
  // The add brought B to epoch 1 and this update takes it to 2; the marker write for 2 is the one
  // that fails.
  b.storage->fail_labels.insert(std::string(label::kGroupState));
  // A failed marker does not fail the commit. The group has moved on, and the marker is left
  // behind at 1 until the next message.
  ASSERT_TRUE(b.mls->process_group_message(*update, a.id()).has_value());
  const std::pair<std::string, std::string> marker{std::string(label::kGroupState), group_id};
  ASSERT_EQ(b.storage->records.at(marker), base::Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  auto sent = a.mls->encrypt_group_message(group_id, text("hi"));
  // The message moves no epoch, yet the marker goes from 1 to 2, because what was last written
  // differs from the group's epoch.
  ASSERT_TRUE(b.mls->process_group_message(*sent, a.id()).has_value());
  EXPECT_EQ(b.storage->records.at(marker), base::Bytes({2, 0, 0, 0, 0, 0, 0, 0}));
  b.storage->reset_counts();
  ASSERT_TRUE(b.mls->process_group_message(a.mls->encrypt_group_message(group_id, text("again")).value(), a.id()));
  EXPECT_EQ(b.storage->writes, 1) << "the consumed key only";
}

TEST_F(Trio, AGroupWelcomeNeverReplacesAStoredGroup) {
  add(b);
  // A second Welcome for the same group id (from anyone holding one of B's
  // key packages) is refused and B's group stays as it is.
  auto again = a.mls->add_member(group_id, c.id(), c.key_package());
  ASSERT_TRUE(again.has_value());
  WelcomeMessage forged = again->welcome;
  auto refused = b.mls->join_group(forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MlsError::Kind::WelcomeProcessing);
  EXPECT_TRUE(b.mls->has_group(group_id).value());
  // The reserved namespace is refused before anything is read.
  WelcomeMessage session = forged;
  session.group_id = "session:x:y";
  EXPECT_EQ(b.mls->join_group(session).error().kind(), MlsError::Kind::ReservedSessionNamespace);
}

TEST_F(Trio, WelcomeForAnotherGroupIdIsRefusedAfterStaging) {
  auto added = a.mls->add_member(group_id, b.id(), b.key_package()).value();
  WelcomeMessage moved = added.welcome;
  // Only the id beside the Welcome is changed; the one sealed inside is still the real one, so the
  // mismatch shows only once the Welcome has been opened.
  moved.group_id = "group:elsewhere";
  auto refused = b.mls->join_group(moved);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Welcome group-id mismatch: wire slot 'group:elsewhere', Welcome installs under '" + group_id + "'");
  // Opening the Welcome used up B's private key package record even though the join was refused,
  // so a new try needs a new package.
  EXPECT_EQ(b.storage->count("mlscore_key_package"), 0u);
}

TEST_F(Trio, MembershipCommitsNeedAnAdminWhenEnforced) {
  add(b);
  add(c, {&b});
  // Enforcement is a setting of each install, and is turned on only after the members have joined.
  for (Install* m : {&a, &b, &c}) m->mls->set_commit_enforcement(true);
  Install d(4);
  // B is a member, not an admin: its Add is refused by the others.
  auto by_member = b.mls->add_member(group_id, d.id(), d.key_package());
  ASSERT_TRUE(by_member.has_value());
  // Roles live in each install's own metadata. These two calls change A's copy only, so C still
  // has none when it gets the same commit.
  ASSERT_TRUE(a.mls->set_member_role(group_id, b.id(), GroupRole::Member).has_value());
  ASSERT_TRUE(a.mls->set_member_role(group_id, a.id(), GroupRole::Admin).has_value());
  auto refused = a.mls->process_group_message(by_member->commit, b.id());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Commit not authorized: " + b.id() + " is not an admin of this group");
  // The error carries the users the refused commit would have added, so a caller can tell whom it
  // concerned.
  EXPECT_EQ(refused.error().added(), std::vector<std::string>{d.id()});
  // Without any metadata the check fails open.
  auto c_outcome = c.mls->process_group_message(by_member->commit, b.id());
  EXPECT_TRUE(c_outcome.has_value()) << c_outcome.error().display();
}

TEST_F(Trio, TheApplicationRoadRefusesCommitsAndKeepsTheEpoch) {
  add(b);
  add(c, {&b});
  // A removal of C by the admin, handed to the road that takes application content only.
  auto removed = a.mls->remove_member(group_id, c.id());
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  // This is epoch 2, after the two adds; A is already at 3 through its own removal of C.
  const std::uint64_t before = b.mls->group_info(group_id).value()->epoch;
  auto refused = b.mls->process_group_message(*removed, a.id(), GroupContent::ApplicationOnly);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MlsError::Kind::InvalidMessage);
  auto info = b.mls->group_info(group_id).value();
  EXPECT_EQ(info->epoch, before);
  EXPECT_EQ(info->members.size(), 3u);
  // Application content still opens there.
  auto sent = c.mls->encrypt_group_message(group_id, text("still here"));
  // C has not seen its removal and still seals at epoch 2. B can open this only because the
  // refused commit left it there too.
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(str(b.mls->process_group_message(*sent, c.id(), GroupContent::ApplicationOnly).value()), "still here");
}

TEST_F(Trio, AddRefusesAKeyPackageOfAnotherUser) {
  // The package's credential names B while the call names C; without this check B would enter the
  // group under C's name.
  auto wrong = a.mls->add_member(group_id, c.id(), b.key_package());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), MlsError::Kind::CredentialIdentityMismatch);
  auto gone = a.mls->add_member("group:nothing-here", b.id(), b.key_package());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "Group not found: group:nothing-here");
}

TEST_F(Trio, AddMarkerFailureStillReturnsCommitAndWelcome) {
  a.storage->fail_labels.insert(std::string(label::kGroupState));
  auto added = a.mls->add_member(group_id, b.id(), b.key_package());
  // By the time the marker fails, A's group has already moved to the new epoch. An error here
  // would lose the commit and Welcome that the others need to follow.
  ASSERT_TRUE(added.has_value()) << added.error().display();
  ASSERT_TRUE(b.mls->process_welcome(added->welcome).has_value());
  auto sent = a.mls->encrypt_group_message(group_id, text("still one group"));
  EXPECT_EQ(str(b.mls->process_incoming(*sent, a.id()).value()), "still one group");
}

TEST_F(Trio, DeletingAnUnreadableGroupRemovesItsRecords) {
  // The provider files its records under this encoded form of the id, while the marker and
  // metadata use the plain id.
  const std::string key = rfc9420::group_key_text(base::as_bytes(group_id));
  a.storage->records[{"group_context", key}] = base::to_bytes("\"zz\"");
  a.restart();  // the group kept in memory is read again
  auto loaded = a.mls->group_info(group_id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().display().starts_with("Deserialization failed: Failed to load group: "));
  // Deletion cannot depend on loading the group, or a damaged one could never be removed.
  ASSERT_TRUE(a.mls->leave_group(group_id).has_value());
  for (const char* l : {"tree", "group_epoch_secrets", "message_secrets", "group_state"}) {
    EXPECT_EQ(a.storage->count(l), 0u) << l;
  }
  // The metadata stays behind.
  EXPECT_EQ(a.storage->count(label::kGroupMetadata), 1u);
}

TEST_F(Trio, AFailedDeleteKeepsTheMarker) {
  // A deletion's removals go whole, behind one change record, first.
  a.storage->fail_labels.insert(std::string(kGroupChangeLabel));
  auto failed = a.mls->leave_group(group_id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with(
      "Storage error: Failed to delete data: Failed to delete group from provider storage: "));
  EXPECT_EQ(a.storage->count("group_state"), 1u);
  // Nothing of it was removed: the group still reads, whole.
  EXPECT_TRUE(a.mls->has_group(group_id).value());
  // The refusal was for one write only, so the same call now goes through and takes the marker
  // with it.
  ASSERT_TRUE(a.mls->leave_group(group_id).has_value());
  EXPECT_EQ(a.storage->count("group_state"), 0u);
}

TEST(GroupMetadataOps, LegacyRolesMigrateOnRead) {
  Install a(1);
  // The old form kept roles among the custom entries, under a "role:" prefix and in any letter
  // case.
  a.storage->records[{"group_metadata", "group:x"}] = base::to_bytes(
      R"({"created_at_ms":1,"last_activity_ms":2,"custom":{"role:abc":"ADMIN","role:def":"owner","theme":"dark"}})");
  auto read = a.mls->load_group_metadata("group:x").value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->role_of("abc"), GroupRole::Admin);
  // An unknown role such as "owner" becomes a plain member, so the migration never grants more
  // than the old record clearly said.
  EXPECT_EQ(read->roles.at("def"), GroupRole::Member);
  EXPECT_EQ(read->custom, (std::map<std::string, std::string>{{"theme", "dark"}}));
  EXPECT_EQ(read->last_activity_ms, 2u);
  // Reading alone rewrites the record in the new form: the roles move out of `custom`, and fields
  // the old one lacked are written as null.
  EXPECT_EQ(str(a.storage->records.at({"group_metadata", "group:x"})),
            R"({"name":null,"created_at_ms":1,"last_activity_ms":2,"custom":{"theme":"dark"},"created_by":null,)"
            R"("roles":{"abc":"admin","def":"member"}})");

  ASSERT_TRUE(a.mls->set_group_creator("group:x", "first").has_value());
  // The second call succeeds but changes nothing, since the first creator recorded stays.
  ASSERT_TRUE(a.mls->set_group_creator("group:x", "second").has_value());
  EXPECT_EQ(a.mls->load_group_metadata("group:x").value()->created_by, std::optional<std::string>("first"));
  a.storage->records[{"group_metadata", "group:y"}] = base::to_bytes(R"({"created_at_ms":1})");
  EXPECT_EQ(a.mls->load_group_metadata("group:y").error().kind(), MlsError::Kind::Deserialization);
}

}  // namespace
}  // namespace kestrane::mls
