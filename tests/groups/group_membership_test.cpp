#include "groups/group_membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/log.h"
#include "groups/group_admin.h"
#include "groups/group_control_payloads.h"
#include "mls/mls_fixture.h"
#include "mls/storage_adapter.h"
#include "rfc9420/codec.h"
#include "rfc9420/group.h"
#include "rfc9420/storage.h"

namespace kestrane::groups {
namespace {

// Records what the owner hands to the send road and to the host.
class RecordingGroupPort final : public GroupPort {
 public:
  struct Sent {
    std::string recipient;
    std::string content;
  };
  std::expected<void, std::string> send_group_control(const std::string& recipient, std::string content) override {
    if (failing.contains(recipient)) return std::unexpected(std::string("link down"));
    sent.push_back({recipient, std::move(content)});
    return {};
  }
  std::optional<std::size_t> max_content_bytes(const std::string&) override { return limit; }
  bool seals_group_frames() override { return seal; }
  void emit(GroupEvent event) override { events.push_back(std::move(event)); }
  void emit_unauthorized_change(UnauthorizedChange change) override { unauthorized.push_back(std::move(change)); }
  void emit_unproven_leaf(const std::string& subject, std::string) override { unproven.push_back(subject); }
  void emit_control_dropped(const std::string& group_id, const std::string& sender, std::string_view control,
                            std::string_view reason) override {
    dropped.push_back(group_id + " " + sender + " " + std::string(control) + " " + std::string(reason));
  }
  MemberVersions member_versions(const std::string& peer) override {
    auto it = known_versions.find(peer);
    return it == known_versions.end() ? MemberVersions{} : it->second;
  }
  void attest_member_versions(const std::string& member, const MemberVersions& versions) override {
    attested.emplace_back(member, versions);
  }
  std::expected<void, std::string> send_fresh_key_package(const std::string& peer) override {
    if (failing.contains(peer)) return std::unexpected(std::string("link down"));
    fresh_key_packages.push_back(peer);
    return {};
  }
  void group_gone(const std::string& group_id, const std::string& reason) override {
    gone.emplace_back(group_id, reason);
  }
  bool own_clock_runs_ahead_of(std::span<const std::string> members) override {
    clock_asked_of.assign(members.begin(), members.end());
    return clock_ahead;
  }
  void give_up_group_sends(const std::string& group_id, std::string_view reason) override {
    given_up.emplace_back(group_id, std::string(reason));
  }

  // The frames sent to `recipient` behind `marker`, marker stripped.
  std::vector<std::string> frames_to(const std::string& recipient, std::string_view marker) const {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.recipient == recipient && s.content.starts_with(marker)) out.push_back(s.content.substr(marker.size()));
    return out;
  }

  std::vector<Sent> sent;
  std::vector<GroupEvent> events;
  std::vector<UnauthorizedChange> unauthorized;
  std::vector<std::string> unproven;
  std::vector<std::string> dropped;
  std::set<std::string> failing;
  std::optional<std::size_t> limit;
  bool seal = false;
  std::map<std::string, MemberVersions> known_versions;
  std::vector<std::pair<std::string, MemberVersions>> attested;
  std::vector<std::string> fresh_key_packages;
  std::vector<std::pair<std::string, std::string>> gone;
  bool clock_ahead = false;
  // The members whose word on the clock the last control was weighed by.
  std::vector<std::string> clock_asked_of;
  std::vector<std::pair<std::string, std::string>> given_up;
};

// One member: an MLS install with its group owner.
struct GroupMember {
  explicit GroupMember(std::uint64_t seed)
      : install(seed),
        pending(install.env, GroupPendingPorts{}),
        membership(*install.mls, install.env, port, pending, tables) {}
  // A member over the storage of one that went before, as at its next start.
  GroupMember(std::uint64_t seed, std::shared_ptr<mls::testing::CountingStorage> storage)
      : install(seed, std::move(storage)),
        pending(install.env, GroupPendingPorts{}),
        membership(*install.mls, install.env, port, pending, tables) {}
  const std::string& id() const { return install.id(); }

  mls::testing::Install install;
  RecordingGroupPort port;
  GroupPendingState pending;
  GroupMembershipTables tables;
  GroupMembership membership;
};

class GroupMembershipTrio : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = a.membership.create_group("friends");
    ASSERT_TRUE(created) << created.error().display();
    group_id = *created;
  }

  // A invites `who`; the Welcome and the commit frames are delivered.
  void invite(GroupMember& who, std::vector<GroupMember*> followers = {}) {
    a.port.sent.clear();
    auto invited = a.membership.invite_to_group(group_id, who.id(), who.install.key_package());
    ASSERT_TRUE(invited) << invited.error().display();
    for (GroupMember* f : followers) {
      auto commits = a.port.frames_to(f->id(), kGroupCommitMarker);
      ASSERT_EQ(commits.size(), 1u);
      EXPECT_EQ(f->membership.handle_group_commit(a.id(), commits[0]).kind, GroupCommitOutcome::Kind::Applied);
    }
    auto welcomes = a.port.frames_to(who.id(), kGroupWelcomeMarker);
    ASSERT_EQ(welcomes.size(), 1u);
    who.membership.handle_group_welcome(next_message_id(), a.id(), welcomes[0]);
    ASSERT_TRUE(who.install.mls->has_group(group_id).value());
  }

  std::string next_message_id() { return "msg-" + std::to_string(++message_counter); }

  std::uint64_t epoch_of(GroupMember& m) { return m.install.mls->group_info(group_id).value()->epoch; }
  Roster roster_of(GroupMember& m) { return m.install.mls->group_info(group_id).value()->members; }

  GroupMember a{11}, b{12}, c{13};
  std::string group_id;
  int message_counter = 0;
};

TEST_F(GroupMembershipTrio, InviteJoinsEveryoneOnOneEpochAndRoster) {
  invite(b);
  invite(c, {&b});
  EXPECT_EQ(epoch_of(a), 2u);
  EXPECT_EQ(epoch_of(b), epoch_of(a));
  EXPECT_EQ(epoch_of(c), epoch_of(a));
  EXPECT_EQ(roster_of(b), roster_of(a));
  EXPECT_EQ(roster_of(c), roster_of(a));
  // The commit never goes to the invitee or the local user.
  EXPECT_TRUE(a.port.frames_to(c.id(), kGroupCommitMarker).empty());
  EXPECT_TRUE(a.port.frames_to(a.id(), kGroupCommitMarker).empty());
  // Roles came with the Welcome from an admin inviter.
  auto roles_at_c = c.install.mls->group_metadata(group_id).value();
  ASSERT_TRUE(roles_at_c);
  EXPECT_EQ(roles_at_c->role_of(a.id()), GroupRole::Admin);
  EXPECT_EQ(b.port.events.back(), (GroupEvent{GroupEvent::Kind::MemberAdded, group_id, c.id(), a.id(), true, {}, {}}));
  // The joiner's own event names the group and carries no authorisation.
  EXPECT_EQ(c.port.events.back(),
            (GroupEvent{GroupEvent::Kind::MemberAdded, group_id, c.id(), a.id(), std::nullopt, {}, "friends"}));
  EXPECT_EQ(a.port.events.back(), (GroupEvent{GroupEvent::Kind::MemberAdded, group_id, c.id(), a.id(), true, {}, {}}));
}

TEST_F(GroupMembershipTrio, RosterForTheDataLayer) {
  invite(b);
  const Roster both{a.id(), b.id()};
  EXPECT_EQ(a.membership.group_roster_for_data(group_id), both);
  // The cached copy is what a send, a receive and the data layer read.
  auto update = a.install.mls->remove_member(group_id, b.id());
  ASSERT_TRUE(update);
  EXPECT_EQ(a.membership.group_roster_for_data(group_id), both);
  a.membership.roster_cache().erase(group_id);
  EXPECT_EQ(a.membership.group_roster_for_data(group_id), (Roster{a.id()}));
  a.membership.roster_cache().put("session:abc", both);
  for (const char* id : {"session:abc", "", "group:nosuchgroup"}) EXPECT_FALSE(a.membership.group_roster_for_data(id)) << id;
}

TEST_F(GroupMembershipTrio, ANonAdminCannotInvite) {
  invite(b);
  auto refused = b.membership.invite_to_group(group_id, c.id(), c.install.key_package());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Only admins can invite members");
  EXPECT_TRUE(b.port.sent.empty());
}

TEST_F(GroupMembershipTrio, RemovalOfSelfTearsDownOnlyWhenMlsAppliedIt) {
  invite(b);
  invite(c, {&b});
  // A frame that claims b's removal but carries no valid commit changes nothing.
  GroupMlsCommitPayload forged{group_id, GroupCommitType::Remove, "AAAA", epoch_of(a) + 1, b.id(), {}, {}, {}};
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), forged.serialize()).kind, GroupCommitOutcome::Kind::Dropped);
  EXPECT_TRUE(b.install.mls->has_group(group_id).value());

  auto removal = a.install.mls->remove_member(group_id, b.id());
  ASSERT_TRUE(removal) << removal.error().display();
  GroupMlsCommitPayload real{group_id, GroupCommitType::Remove, base::base64_encode(removal->ciphertext),
                             removal->epoch, b.id(), {}, {}, {}};
  b.port.events.clear();
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), real.serialize()).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_FALSE(b.install.mls->has_group(group_id).value());
  ASSERT_EQ(b.port.events.size(), 1u);
  EXPECT_EQ(b.port.events[0].kind, GroupEvent::Kind::RemovedFromGroup);
  EXPECT_EQ(b.port.gone, (std::vector<std::pair<std::string, std::string>>{{group_id, "removed"}}));
  EXPECT_EQ(b.port.given_up, (std::vector<std::pair<std::string, std::string>>{{group_id, "removed"}}));

  c.port.events.clear();
  EXPECT_EQ(c.membership.handle_group_commit(a.id(), real.serialize()).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_TRUE(c.install.mls->has_group(group_id).value());
  EXPECT_EQ(c.port.events, (std::vector<GroupEvent>{{GroupEvent::Kind::MemberRemoved, group_id, b.id(), a.id(), true, {}, {}}}));
  EXPECT_TRUE(c.port.gone.empty());
  EXPECT_TRUE(c.port.given_up.empty());
  EXPECT_EQ(roster_of(c), roster_of(a));
}

TEST_F(GroupMembershipTrio, CommitForALaterEpochWaits) {
  invite(b);
  auto first = a.install.mls->self_update(group_id);
  auto second = a.install.mls->self_update(group_id);
  ASSERT_TRUE(first && second);
  auto frame = [&](const mls::EncryptedMessage& m) {
    return GroupMlsCommitPayload{group_id, GroupCommitType::KeyUpdate, base::base64_encode(m.ciphertext), m.epoch,
                                 {}, {}, {}, {}}
        .serialize();
  };
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), frame(*second)).kind, GroupCommitOutcome::Kind::NotYet);
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), frame(*first)).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), frame(*second)).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(epoch_of(b), epoch_of(a));
}

TEST_F(GroupMembershipTrio, WelcomeTooLargeForTheTransportIsRefusedAndTakenBack) {
  invite(b);
  a.port.sent.clear();
  a.port.limit = 512;
  auto refused = a.membership.invite_to_group(group_id, c.id(), c.install.key_package());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Welcome of ")) << refused.error().display();
  EXPECT_TRUE(a.port.frames_to(c.id(), kGroupWelcomeMarker).empty());
  // b follows the add and its undo, and ends on a's epoch and roster.
  auto commits = a.port.frames_to(b.id(), kGroupCommitMarker);
  ASSERT_EQ(commits.size(), 2u);
  for (const auto& commit : commits)
    EXPECT_EQ(b.membership.handle_group_commit(a.id(), commit).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(roster_of(a), (Roster{a.id(), b.id()}));
  EXPECT_EQ(roster_of(b), roster_of(a));
  EXPECT_EQ(epoch_of(b), epoch_of(a));
}

// Once the add is merged locally its commit goes out whatever else fails: a
// member the commit cannot reach does not stop the Welcome, and a Welcome
// that cannot be handed over does not stop the commit (the call says so).
TEST_F(GroupMembershipTrio, AMergedAddAlwaysFansOutItsCommit) {
  invite(b);
  a.port.failing.insert(b.id());
  auto invited = a.membership.invite_to_group(group_id, c.id(), c.install.key_package());
  EXPECT_TRUE(invited) << invited.error().display();
  EXPECT_TRUE(a.port.frames_to(b.id(), kGroupCommitMarker).empty());
  EXPECT_EQ(a.port.frames_to(c.id(), kGroupWelcomeMarker).size(), 1u);

  GroupMember d{21};
  a.port.sent.clear();
  a.port.failing = {d.id()};
  auto partial = a.membership.invite_to_group(group_id, d.id(), d.install.key_package());
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().display().find("Member added, but the Welcome was not sent: link down"), std::string::npos)
      << partial.error().display();
  EXPECT_EQ(a.port.frames_to(b.id(), kGroupCommitMarker).size(), 1u);
  EXPECT_EQ(a.port.frames_to(c.id(), kGroupCommitMarker).size(), 1u);
  EXPECT_TRUE(roster_contains(roster_of(a), d.id()));
}

// Forged Welcomes, one row each: none joins a group, none reaches the host.
TEST_F(GroupMembershipTrio, WelcomeAttackTable) {
  invite(b);
  auto invited = a.membership.invite_to_group(group_id, c.id(), c.install.key_package());
  ASSERT_TRUE(invited);
  const std::string genuine = a.port.frames_to(c.id(), kGroupWelcomeMarker).at(0);

  // Passed on by a member who did not build it.
  c.membership.handle_group_welcome(next_message_id(), b.id(), genuine);
  EXPECT_FALSE(c.install.mls->has_group(group_id).value());
  // Not even readable.
  c.membership.handle_group_welcome(next_message_id(), a.id(), "{\"group_id\":1}");
  EXPECT_TRUE(c.port.events.empty());

  // The genuine one, still joinable (the forged copy used no key package), but
  // its roles name a non-member admin and a lowered inviter: from an inviter
  // that is no admin by its own frame, no role is stored.
  auto frame = GroupMlsWelcomePayload::from_json(genuine).value();
  frame.member_roles = {{a.id(), GroupRole::Member}, {c.id(), GroupRole::Admin}, {"zed", GroupRole::Admin}};
  const std::string id = next_message_id();
  c.membership.handle_group_welcome(id, a.id(), frame.serialize());
  ASSERT_TRUE(c.install.mls->has_group(group_id).value());
  auto metadata = c.install.mls->group_metadata(group_id).value();
  EXPECT_TRUE(!metadata || metadata->role_of(c.id()) != GroupRole::Admin);
  EXPECT_TRUE(!metadata || !metadata->roles.contains("zed"));
  EXPECT_FALSE(is_verified_group_admin(metadata, roster_of(c), c.id()));
  // A replay of the same message id is skipped.
  const auto events = c.port.events.size();
  c.membership.handle_group_welcome(id, a.id(), frame.serialize());
  EXPECT_EQ(c.port.events.size(), events);
}

// The name is stored trimmed and told as it came; a second Welcome for a
// group already joined is ignored.
TEST_F(GroupMembershipTrio, WelcomeNameAndRepeatedJoin) {
  invite(b);
  auto invited = a.membership.invite_to_group(group_id, c.id(), c.install.key_package());
  ASSERT_TRUE(invited);
  auto frame = GroupMlsWelcomePayload::from_json(a.port.frames_to(c.id(), kGroupWelcomeMarker).at(0)).value();
  frame.group_name = "  weekend\u3000";
  c.membership.handle_group_welcome(next_message_id(), a.id(), frame.serialize());
  ASSERT_EQ(c.port.events.size(), 1u);
  EXPECT_EQ(c.port.events[0],
            (GroupEvent{GroupEvent::Kind::MemberAdded, group_id, c.id(), a.id(), std::nullopt, {}, "  weekend\u3000"}));
  EXPECT_EQ(c.install.mls->group_metadata(group_id).value()->name, std::optional<std::string>("weekend"));
  c.membership.handle_group_welcome(next_message_id(), a.id(), frame.serialize());
  EXPECT_EQ(c.port.events.size(), 1u);
}

TEST_F(GroupMembershipTrio, WelcomeRolesAreStoredOnlyForVerifiedMembers) {
  invite(b);
  auto invited = a.membership.invite_to_group(group_id, c.id(), c.install.key_package());
  ASSERT_TRUE(invited);
  auto frame = GroupMlsWelcomePayload::from_json(a.port.frames_to(c.id(), kGroupWelcomeMarker).at(0)).value();
  frame.member_roles["zed"] = GroupRole::Admin;
  c.membership.handle_group_welcome(next_message_id(), a.id(), frame.serialize());
  auto metadata = c.install.mls->group_metadata(group_id).value();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->role_of(a.id()), GroupRole::Admin);
  EXPECT_FALSE(metadata->roles.contains("zed"));
}

// What the inviter knows its members speak travels with the invite: in the
// Welcome for the others, in the commit for the invitee. A receiver takes
// it only for verified members, and from a commit only when an admin added
// exactly that member; a joiner sends the inviter a fresh key package.
TEST_F(GroupMembershipTrio, MemberVersionsTravelWithTheInviteAndAreTakenOnlyWhereVerified) {
  const VersionList rich{1}, data{2, 6};
  a.port.known_versions[a.id()] = MemberVersions{rich, data};
  a.port.known_versions[b.id()] = MemberVersions{rich, std::nullopt};
  a.port.known_versions[c.id()] = MemberVersions{std::nullopt, VersionList{2}};
  invite(b);
  auto to_b = GroupMlsWelcomePayload::from_json(a.port.frames_to(b.id(), kGroupWelcomeMarker).at(0)).value();
  EXPECT_EQ(to_b.member_rich, (std::map<std::string, VersionList>{{a.id(), rich}}));
  EXPECT_EQ(to_b.member_data, (std::map<std::string, VersionList>{{a.id(), data}}));
  EXPECT_EQ(b.port.attested, (std::vector<std::pair<std::string, MemberVersions>>{
                                 {a.id(), MemberVersions{rich, std::nullopt}}, {a.id(), MemberVersions{std::nullopt, data}}}));
  EXPECT_EQ(b.port.fresh_key_packages, std::vector<std::string>{a.id()});

  b.port.attested.clear();
  a.port.sent.clear();
  ASSERT_TRUE(a.membership.invite_to_group(group_id, c.id(), c.install.key_package()));
  auto commit = GroupMlsCommitPayload::from_json(a.port.frames_to(b.id(), kGroupCommitMarker).at(0)).value();
  EXPECT_EQ(commit.affected_member_rich, std::nullopt);
  EXPECT_EQ(commit.affected_member_data, VersionList{2});
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), commit.serialize()).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(b.port.attested, (std::vector<std::pair<std::string, MemberVersions>>{
                                 {c.id(), MemberVersions{std::nullopt, VersionList{2}}}}));

  // Versions for someone MLS does not hold are the inviter's claim alone;
  // a failed key-package send still lets the join be told.
  auto to_c = GroupMlsWelcomePayload::from_json(a.port.frames_to(c.id(), kGroupWelcomeMarker).at(0)).value();
  EXPECT_FALSE(to_c.member_rich.contains(c.id()));
  to_c.member_rich["zed"] = rich;
  to_c.member_data["zed"] = data;
  c.port.failing.insert(a.id());
  base::log::CaptureSink logs;
  c.membership.handle_group_welcome(next_message_id(), a.id(), to_c.serialize());
  for (const auto& [who, versions] : c.port.attested) EXPECT_NE(who, "zed");
  EXPECT_EQ(c.port.attested.size(), 3u);  // a's two lists, b's rich list
  EXPECT_EQ(logs.with_message("Failed to send fresh key package to inviter after Welcome (will retry on discovery)").size(),
            1u);
  EXPECT_EQ(c.port.events.back().kind, GroupEvent::Kind::MemberAdded);

  // A member that is no admin vouches nothing, even when its add merges.
  GroupMember d{14};
  auto rogue_add = b.install.mls->add_member(group_id, d.id(), d.install.key_package());
  ASSERT_TRUE(rogue_add) << rogue_add.error().display();
  GroupMlsCommitPayload rogue{group_id, GroupCommitType::Add, base::base64_encode(rogue_add->commit.ciphertext),
                              rogue_add->commit.epoch, d.id(), GroupRole::Member, rich, data};
  c.install.mls->set_commit_enforcement(false);
  c.port.attested.clear();
  EXPECT_EQ(c.membership.handle_group_commit(b.id(), rogue.serialize()).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_TRUE(c.port.attested.empty());
}

}  // namespace
}  // namespace kestrane::groups

namespace kestrane::groups {
namespace {

std::string commit_frame_for(const std::string& group_id, GroupCommitType type, const mls::EncryptedMessage& m) {
  return GroupMlsCommitPayload{group_id, type, base::base64_encode(m.ciphertext), m.epoch, {}, {}, {}, {}}.serialize();
}

// Forged and unauthorised commits, one row each: refused or without effect,
// and the group keeps working.
TEST_F(GroupMembershipTrio, CommitAttackTable) {
  invite(b);
  invite(c, {&b});
  GroupMember d{14}, outsider{15};

  // A member that is no admin adds someone. With enforcement on it is refused
  // before the merge; with it off it is merged and reported unauthorised.
  auto rogue_add = b.install.mls->add_member(group_id, d.id(), d.install.key_package());
  ASSERT_TRUE(rogue_add) << rogue_add.error().display();
  const std::string rogue = commit_frame_for(group_id, GroupCommitType::Add, rogue_add->commit);
  a.install.mls->set_commit_enforcement(true);
  a.port.events.clear();
  EXPECT_EQ(a.membership.handle_group_commit(b.id(), rogue).kind, GroupCommitOutcome::Kind::Dropped);
  EXPECT_EQ(roster_of(a), (Roster{a.id(), b.id(), c.id()}));
  EXPECT_TRUE(a.port.events.empty());
  EXPECT_EQ(a.port.unauthorized,
            (std::vector<UnauthorizedChange>{{group_id, b.id(), {d.id()}, {}, "sender_not_admin", true}}));
  c.install.mls->set_commit_enforcement(false);
  c.port.events.clear();
  EXPECT_EQ(c.membership.handle_group_commit(b.id(), rogue).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(c.port.events, (std::vector<GroupEvent>{{GroupEvent::Kind::MemberAdded, group_id, d.id(), b.id(), false, {}, {}}}));
  EXPECT_EQ(c.port.unauthorized,
            (std::vector<UnauthorizedChange>{{group_id, b.id(), {d.id()}, {}, "sender_not_admin", false}}));

  // A replay of an applied commit changes nothing.
  c.port.events.clear();
  EXPECT_EQ(c.membership.handle_group_commit(b.id(), rogue).kind, GroupCommitOutcome::Kind::Dropped);
  EXPECT_TRUE(c.port.events.empty());

  // A commit of another group's MLS stack under our group id.
  auto foreign_group = outsider.membership.create_group("elsewhere");
  ASSERT_TRUE(foreign_group);
  auto foreign = outsider.install.mls->self_update(*foreign_group);
  ASSERT_TRUE(foreign);
  a.port.events.clear();
  EXPECT_EQ(a.membership.handle_group_commit(outsider.id(), commit_frame_for(group_id, GroupCommitType::Remove, *foreign)).kind,
            GroupCommitOutcome::Kind::Dropped);
  EXPECT_TRUE(a.install.mls->has_group(group_id).value());
  EXPECT_TRUE(a.port.events.empty());

  // Unreadable frames.
  EXPECT_EQ(a.membership.handle_group_commit(b.id(), "{}").kind, GroupCommitOutcome::Kind::Dropped);
  EXPECT_EQ(a.membership.handle_group_commit(b.id(), R"({"group_id":"g","commit_type":"add","ciphertext":"%%","epoch":1})").kind,
            GroupCommitOutcome::Kind::Dropped);

  // The members that took the add still work together: c's key update reaches b.
  auto update = c.install.mls->self_update(group_id);
  ASSERT_TRUE(update);
  EXPECT_EQ(b.membership.handle_group_commit(c.id(), commit_frame_for(group_id, GroupCommitType::KeyUpdate, *update)).kind,
            GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(epoch_of(b), epoch_of(c));
}

}  // namespace
}  // namespace kestrane::groups

namespace kestrane::groups {
namespace {

// What a commit frame claims is checked against what MLS merged: the named
// member must be the one really added, and a role travels only with it.
TEST_F(GroupMembershipTrio, CommitClaimsAreCheckedAgainstTheMlsDelta) {
  invite(b);
  GroupMember d{18}, e{19};
  const struct {
    const char* name;
    GroupMember* added;
    std::function<std::string(const GroupMember&)> claimed;
    bool authorized;
    GroupRole stored_role;
  } rows[] = {
      {"names the member added", &d, [](const GroupMember& m) { return m.id(); }, true, GroupRole::Admin},
      {"names someone else", &e, [&](const GroupMember&) { return c.id(); }, false, GroupRole::Member},
  };
  for (const auto& row : rows) {
    auto added = a.install.mls->add_member(group_id, row.added->id(), row.added->install.key_package());
    ASSERT_TRUE(added) << added.error().display();
    GroupMlsCommitPayload frame{group_id, GroupCommitType::Add, base::base64_encode(added->commit.ciphertext),
                                added->commit.epoch, row.claimed(*row.added), GroupRole::Admin, {}, {}};
    b.port.events.clear();
    b.port.unauthorized.clear();
    EXPECT_EQ(b.membership.handle_group_commit(a.id(), frame.serialize()).kind, GroupCommitOutcome::Kind::Applied)
        << row.name;
    EXPECT_EQ(b.port.events, (std::vector<GroupEvent>{{GroupEvent::Kind::MemberAdded, group_id, row.added->id(), a.id(),
                                                       row.authorized, {}, {}}}))
        << row.name;
    EXPECT_EQ(b.port.unauthorized.size(), row.authorized ? 0u : 1u) << row.name;
    if (!row.authorized) {
      EXPECT_EQ(b.port.unauthorized[0].reason, "affected_member_mismatch");
    }
    EXPECT_EQ(b.install.mls->group_metadata(group_id).value()->role_of(row.added->id()), row.stored_role) << row.name;
  }
  EXPECT_EQ(roster_of(b), roster_of(a));
}

// A genuine commit carried under another member's name is refused without
// using up its key: the committer's own copy still applies after it.
TEST_F(GroupMembershipTrio, ACommitUnderAnotherSenderLeavesTheGenuineCopyApplicable) {
  invite(b);
  invite(c, {&b});
  auto update = a.install.mls->self_update(group_id);
  ASSERT_TRUE(update);
  const std::string frame = commit_frame_for(group_id, GroupCommitType::KeyUpdate, *update);
  const auto epoch = epoch_of(b);
  EXPECT_EQ(b.membership.handle_group_commit(c.id(), frame).kind, GroupCommitOutcome::Kind::Dropped);
  EXPECT_EQ(epoch_of(b), epoch);
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), frame).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(epoch_of(b), epoch_of(a));
}

TEST_F(GroupMembershipTrio, RemoveRules) {
  invite(b);
  invite(c, {&b});
  auto by_member = b.membership.remove_from_group(group_id, c.id());
  ASSERT_FALSE(by_member);
  EXPECT_EQ(by_member.error().display(), "Only admins can remove members");
  auto last_admin = a.membership.remove_from_group(group_id, a.id());
  ASSERT_FALSE(last_admin);
  EXPECT_EQ(last_admin.error().display(),
            "Cannot remove the last admin while other members remain. Promote another member to admin first.");

  a.port.sent.clear();
  ASSERT_TRUE(a.membership.remove_from_group(group_id, b.id()));
  EXPECT_EQ(a.port.frames_to(b.id(), kGroupMemberRemovedMarker).size(), 1u);
  // The removed member gets the commit too: only what MLS applies tears its group down.
  auto own = a.port.frames_to(b.id(), kGroupCommitMarker);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), own[0]).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_FALSE(b.install.mls->has_group(group_id).value());
  auto commits = a.port.frames_to(c.id(), kGroupCommitMarker);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(c.membership.handle_group_commit(a.id(), commits[0]).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(roster_of(c), (Roster{a.id(), c.id()}));
}

TEST_F(GroupMembershipTrio, LeaverIsRemovedByTheElectedAdmin) {
  invite(b);
  invite(c, {&b});
  const std::string leave = GroupMlsLeavePayload{group_id, c.id()}.serialize();

  // A notice that names someone else than its sender does nothing, and its
  // id stays handled.
  b.membership.handle_group_leave("leave-1", b.id(), leave);
  EXPECT_EQ(b.membership.leave_elections().size(), 0u);
  b.membership.handle_group_leave("leave-1", c.id(), leave);
  EXPECT_EQ(b.membership.leave_elections().size(), 0u);

  // b sorts wherever it sorts, but it is no admin: it only records the election.
  b.membership.handle_group_leave("leave-2", c.id(), leave);
  EXPECT_EQ(b.membership.leave_elections().size(), 1u);
  EXPECT_TRUE(b.port.sent.empty());

  a.port.sent.clear();
  a.membership.handle_group_leave("leave-2", c.id(), leave);
  EXPECT_EQ(a.membership.leave_elections().size(), 0u);
  EXPECT_EQ(roster_of(a), (Roster{a.id(), b.id()}));
  auto commits = a.port.frames_to(b.id(), kGroupCommitMarker);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), commits[0]).kind, GroupCommitOutcome::Kind::Applied);
  EXPECT_EQ(b.membership.leave_elections().size(), 0u);  // the applied removal ends the election
  EXPECT_EQ(epoch_of(b), epoch_of(a));

  // From a non-member.
  GroupMember stranger{16};
  a.membership.handle_group_leave("leave-3", stranger.id(), GroupMlsLeavePayload{group_id, stranger.id()}.serialize());
  EXPECT_EQ(roster_of(a), (Roster{a.id(), b.id()}));
}

TEST_F(GroupMembershipTrio, LeaveDutyMovesToTheNextAdminAndEndsAfter300Seconds) {
  invite(b);
  invite(c, {&b});
  // Two admins: the one that sorts first is on duty at once, the other after 30 s.
  ASSERT_TRUE(a.membership.set_member_role(group_id, b.id(), GroupRole::Admin));
  ASSERT_TRUE(b.install.mls->set_member_role(group_id, b.id(), GroupRole::Admin));
  GroupMember& second = a.id() < b.id() ? b : a;
  GroupMember& other = &second == &a ? b : a;
  const std::string leave = GroupMlsLeavePayload{group_id, c.id()}.serialize();
  second.membership.handle_group_leave("leave-9", c.id(), leave);
  ASSERT_EQ(second.membership.leave_elections().size(), 1u);
  second.port.sent.clear();
  const struct {
    std::int64_t advance_ms;
    bool removes;
  } steps[] = {{30'000, false}, {1, true}};
  for (const auto& step : steps) {
    second.install.env.advance_ms(step.advance_ms);
    second.membership.rerun_leave_elections();
    EXPECT_EQ(!second.port.frames_to(c.id(), kGroupCommitMarker).empty(), step.removes) << step.advance_ms;
  }
  EXPECT_EQ(second.membership.leave_elections().size(), 0u);
  EXPECT_FALSE(roster_contains(roster_of(second), c.id()));

  // An election nobody can finish is abandoned after 300 s.
  other.membership.leave_elections().record(group_id, "kst1nobody", other.install.env.monotonic_ns());
  other.install.env.advance_ms(300'001);
  other.membership.rerun_leave_elections();
  EXPECT_EQ(other.membership.leave_elections().size(), 0u);
}

// A re-elected member whose removal fails keeps the election and tries
// again only once its last attempt lies 5 whole seconds back.
TEST_F(GroupMembershipTrio, AFailedReElectedRemovalIsTriedAgainAfterFiveSeconds) {
  invite(b);
  invite(c, {&b});
  ASSERT_TRUE(a.membership.set_member_role(group_id, b.id(), GroupRole::Admin));
  ASSERT_TRUE(b.install.mls->set_member_role(group_id, b.id(), GroupRole::Admin));
  GroupMember& second = a.id() < b.id() ? b : a;
  second.membership.handle_group_leave("leave-7", c.id(), GroupMlsLeavePayload{group_id, c.id()}.serialize());
  ASSERT_EQ(second.membership.leave_elections().size(), 1u);
  second.port.sent.clear();
  std::set<std::string>& failing = second.install.storage->fail_labels;
  // The first record a commit's change writes (mls/group_change.h).
  const std::string state(mls::kGroupChangeLabel);
  const struct {
    const char* name;
    std::int64_t advance_ms;
    bool write_fails;  // the removal's group-state write fails
    bool attempted;    // checked while the write is set to fail
    bool removed;      // the commit went out and the election ended
  } steps[] = {
      {"elected after 30 s, the removal fails", 30'001, true, true, false},
      {"4.999 s after that attempt: not tried", 4'999, true, false, false},
      {"5 s after it: tried again, and done", 1, false, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.write_fails)
      failing.insert(state);
    else
      failing.erase(state);
    second.install.env.advance_ms(step.advance_ms);
    second.membership.rerun_leave_elections();
    if (step.write_fails) {
      EXPECT_EQ(!failing.contains(state), step.attempted);
    }
    EXPECT_EQ(!second.port.frames_to(c.id(), kGroupCommitMarker).empty(), step.removed);
    EXPECT_EQ(second.membership.leave_elections().size(), step.removed ? 0u : 1u);
  }
  EXPECT_FALSE(roster_contains(roster_of(second), c.id()));
}

}  // namespace
}  // namespace kestrane::groups

namespace kestrane::groups {
namespace {

std::string role_frame(const std::string& group_id, const std::string& target, GroupRole role, const std::string& by) {
  return GroupRoleChangePayload{group_id, target, role, by}.serialize();
}

// Role and rename frames: only a verified admin's change is stored, and the
// host hears of it only once stored.
TEST_F(GroupMembershipTrio, RoleAndRenameFrames) {
  invite(b);
  invite(c, {&b});
  GroupMember outsider{17};
  const struct {
    const char* name;
    std::string sender;
    std::string frame;
  } refused[] = {
      {"from a member", b.id(), role_frame(group_id, b.id(), GroupRole::Admin, b.id())},
      {"from an outsider", outsider.id(), role_frame(group_id, outsider.id(), GroupRole::Admin, a.id())},
      {"for a non-member", a.id(), role_frame(group_id, outsider.id(), GroupRole::Admin, a.id())},
      {"demoting the last admin", a.id(), role_frame(group_id, a.id(), GroupRole::Member, a.id())},
      {"unreadable", a.id(), "{\"group_id\":\"x\"}"},
      {"rename from a member", b.id(), GroupRenamePayload{group_id, "mine", b.id()}.serialize()},
  };
  for (const auto& row : refused) {
    c.port.events.clear();
    const std::string id = next_message_id();
    if (std::string_view(row.name).starts_with("rename"))
      c.membership.handle_group_rename(id, row.sender, row.frame);
    else
      c.membership.handle_group_role_change(id, row.sender, row.frame);
    EXPECT_TRUE(c.port.events.empty()) << row.name;
  }
  auto roles = c.install.mls->group_metadata(group_id).value();
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->role_of(a.id()), GroupRole::Admin);
  EXPECT_EQ(roles->role_of(b.id()), GroupRole::Member);
  EXPECT_FALSE(roles->roles.contains(outsider.id()));

  // The admin's promotion and rename are stored and told, attributed to the sender.
  c.membership.handle_group_role_change(next_message_id(), a.id(), role_frame(group_id, b.id(), GroupRole::Admin, "someone"));
  ASSERT_EQ(c.port.events.size(), 1u);
  EXPECT_EQ(c.port.events[0], (GroupEvent{GroupEvent::Kind::RoleChanged, group_id, b.id(), a.id(), true, "admin", {}}));
  EXPECT_EQ(c.install.mls->group_metadata(group_id).value()->role_of(b.id()), GroupRole::Admin);
  c.port.events.clear();
  const std::string rename_id = next_message_id();
  c.membership.handle_group_rename(rename_id, b.id(), GroupRenamePayload{group_id, "new name", b.id()}.serialize());
  ASSERT_EQ(c.port.events.size(), 1u);
  EXPECT_EQ(c.port.events[0].detail, "new name");
  EXPECT_EQ(c.install.mls->group_metadata(group_id).value()->name, std::optional<std::string>("new name"));
  // A replay is skipped.
  c.membership.handle_group_rename(rename_id, b.id(), GroupRenamePayload{group_id, "new name", b.id()}.serialize());
  EXPECT_EQ(c.port.events.size(), 1u);

  // With two admins, one may now be demoted; a failed store raises nothing.
  c.port.events.clear();
  c.install.storage->fail_labels.insert(std::string(mls::label::kGroupMetadata));
  c.membership.handle_group_role_change(next_message_id(), a.id(), role_frame(group_id, b.id(), GroupRole::Member, a.id()));
  EXPECT_TRUE(c.port.events.empty());
  c.membership.handle_group_role_change(next_message_id(), a.id(), role_frame(group_id, b.id(), GroupRole::Member, a.id()));
  EXPECT_EQ(c.port.events.size(), 1u);
}

// A signed rename or role change no newer than the last applied of its kind
// is dropped, whatever forgot its message id: the stamps stay with
// the group through a restart that empties every table.
TEST_F(GroupMembershipTrio, SignedControlsNoNewerThanTheLastAppliedAreDroppedAcrossARestart) {
  invite(b);
  invite(c, {&b});
  auto rename = [&](GroupMembership& at, const char* name, std::uint64_t signed_at, const char* id) {
    at.handle_group_rename(id, a.id(), GroupRenamePayload{group_id, name, a.id()}.serialize(), signed_at);
  };
  auto role = [&](GroupMembership& at, GroupRole r, std::uint64_t signed_at, const char* id) {
    at.handle_group_role_change(id, a.id(), role_frame(group_id, b.id(), r, a.id()), signed_at);
  };
  rename(c.membership, "first", 1'000, "r1");
  rename(c.membership, "second", 2'000, "r2");
  role(c.membership, GroupRole::Admin, 1'000, "p1");
  role(c.membership, GroupRole::Member, 2'000, "p2");
  c.port.events.clear();

  c.install.restart();
  GroupPendingState pending(c.install.env, GroupPendingPorts{});
  GroupMembershipTables tables;
  GroupMembership restarted(*c.install.mls, c.install.env, c.port, pending, tables);
  rename(restarted, "first", 1'000, "r1");
  role(restarted, GroupRole::Admin, 1'000, "p1");
  EXPECT_TRUE(c.port.events.empty());
  auto metadata = c.install.mls->group_metadata(group_id).value();
  EXPECT_EQ(metadata->name, std::optional<std::string>("second"));
  EXPECT_EQ(metadata->role_of(b.id()), GroupRole::Member);
  // Newer ones, and a control without a signed time, still apply.
  rename(restarted, "third", 3'000, "r3");
  restarted.handle_group_rename("r4", a.id(), GroupRenamePayload{group_id, "fourth", a.id()}.serialize());
  EXPECT_EQ(c.install.mls->group_metadata(group_id).value()->name, std::optional<std::string>("fourth"));
  EXPECT_EQ(c.port.events.size(), 2u);
}

// While encryption is required every membership frame travels sealed: no
// carrier reads a commit's claims, a Welcome's name, roster and roles, or a
// rename or role change; the members open and apply them as plain ones.
TEST_F(GroupMembershipTrio, SealedFramesShowNothingAndApplyAsPlainOnes) {
  for (GroupMember* m : {&a, &b, &c}) m->port.seal = true;
  invite(b);
  invite(c, {&b});
  const std::vector<std::string> unreadable = {"friends",     "commit_type", "affected_member", "member_list",
                                               "member_roles", "group_name",  "created_by"};
  auto shows_nothing = [&](const RecordingGroupPort::Sent& sent) {
    for (const auto& text : unreadable) EXPECT_EQ(sent.content.find(text), std::string::npos) << sent.content;
    // The commit to Bob names Carol only inside its seal.
    if (sent.recipient == b.id()) {
      EXPECT_EQ(sent.content.find(c.id()), std::string::npos) << sent.content;
    }
  };
  for (const auto& sent : a.port.sent) shows_nothing(sent);
  // The Welcome's record reached Carol: the name and the admin's role.
  auto at_c = c.install.mls->group_metadata(group_id).value();
  ASSERT_TRUE(at_c);
  EXPECT_EQ(at_c->name, std::optional<std::string>("friends"));
  EXPECT_EQ(at_c->role_of(a.id()), GroupRole::Admin);
  ASSERT_EQ(c.port.events.size(), 1u);
  EXPECT_EQ(c.port.events[0].previous, std::optional<std::string>("friends"));

  a.port.sent.clear();
  ASSERT_TRUE(a.membership.rename_group(group_id, "old friends"));
  ASSERT_TRUE(a.membership.set_member_role(group_id, b.id(), GroupRole::Admin));
  for (GroupMember* m : {&b, &c}) {
    for (std::string_view marker : {kGroupRenameMarker, kGroupRoleChangeMarker}) {
      auto frames = a.port.frames_to(m->id(), marker);
      ASSERT_EQ(frames.size(), 1u);
      for (const char* text : {"old friends", "new_role", "target_user_id"})
        EXPECT_EQ(frames[0].find(text), std::string::npos) << frames[0];
      auto control = m->membership.unseal_control(marker, a.id(), frames[0]);
      ASSERT_EQ(control.kind, GroupMembership::ControlRecord::Kind::Record);
      if (marker == kGroupRenameMarker)
        m->membership.handle_group_rename(next_message_id(), a.id(), control.record);
      else
        m->membership.handle_group_role_change(next_message_id(), a.id(), control.record);
    }
    auto metadata = m->install.mls->group_metadata(group_id).value();
    EXPECT_EQ(metadata->name, std::optional<std::string>("old friends"));
    EXPECT_EQ(metadata->role_of(b.id()), GroupRole::Admin);
  }
}

// A member whose clock stepped back seals its next control at a fresh epoch,
// after a key update to every member, so the others order it after what it
// sent before; a copy of an older control then raises group_control_dropped.
TEST_F(GroupMembershipTrio, AClockThatSteppedBackMovesTheGroupOnBeforeTheNextControl) {
  for (GroupMember* m : {&a, &b, &c}) m->port.seal = true;
  invite(b);
  // What reaches Bob of a's latest frames, as the groups module hands them on.
  auto deliver = [&] {
    for (const auto& sent : a.port.sent) {
      if (sent.recipient != b.id()) continue;
      if (sent.content.starts_with(kGroupCommitMarker)) {
        ASSERT_EQ(b.membership.handle_group_commit(a.id(), sent.content.substr(kGroupCommitMarker.size())).kind,
                  GroupCommitOutcome::Kind::Applied);
        continue;
      }
      const std::string body = sent.content.substr(kGroupRenameMarker.size());
      auto control = b.membership.unseal_control(kGroupRenameMarker, a.id(), body);
      ASSERT_EQ(control.kind, GroupMembership::ControlRecord::Kind::Record);
      b.membership.handle_group_rename(next_message_id(), a.id(), control.record,
                                       ControlStamp{static_cast<std::uint64_t>(a.install.env.wall_clock_ms()),
                                                    control.epoch});
    }
    a.port.sent.clear();
  };
  a.port.sent.clear();
  ASSERT_TRUE(a.membership.rename_group(group_id, "first"));
  const std::string first = a.port.frames_to(b.id(), kGroupRenameMarker).at(0);
  const auto first_at = static_cast<std::uint64_t>(a.install.env.wall_clock_ms());
  deliver();
  const std::uint64_t epoch = epoch_of(a);

  a.install.env.set_wall_clock_ms(a.install.env.wall_clock_ms() - 7'200'000);
  ASSERT_TRUE(a.membership.rename_group(group_id, "second"));
  EXPECT_EQ(a.port.frames_to(b.id(), kGroupCommitMarker).size(), 1u);
  EXPECT_EQ(epoch_of(a), epoch + 1);
  deliver();
  EXPECT_EQ(b.install.mls->group_metadata(group_id).value()->name, std::optional<std::string>("second"));
  // Past what it sent last, the clock needs no new epoch.
  a.install.env.advance_ms(10);
  ASSERT_TRUE(a.membership.rename_group(group_id, "third"));
  EXPECT_TRUE(a.port.frames_to(b.id(), kGroupCommitMarker).empty());
  deliver();
  EXPECT_EQ(b.install.mls->group_metadata(group_id).value()->name, std::optional<std::string>("third"));

  // The first rename, come again under another id, is older than both.
  auto late = b.membership.unseal_control(kGroupRenameMarker, a.id(), first);
  b.membership.handle_group_rename(next_message_id(), a.id(), late.record,
                                   ControlStamp{first_at, late.epoch});
  EXPECT_EQ(b.install.mls->group_metadata(group_id).value()->name, std::optional<std::string>("third"));
  EXPECT_EQ(b.port.dropped, (std::vector<std::string>{group_id + " " + a.id() + " rename superseded"}));
}

// While this device's own clock looks ahead of its peers' (the members
// refuse a control signed more than 48 hours ahead of their clocks), its
// renames, role changes and leaves are refused before anything is stored
// or sent, sealed or plain, so that it never shows a change the others do
// not; once its clock looks right again they go.
TEST_F(GroupMembershipTrio, ControlsThePeersWouldRefuseAsStampedAheadAreNotMade) {
  invite(b);
  invite(c, {&b});
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    a.port.seal = b.port.seal = sealed;
    a.port.clock_ahead = b.port.clock_ahead = true;
    a.port.sent.clear();
    b.port.sent.clear();
    const std::uint64_t epoch = epoch_of(a);
    const struct {
      const char* name;
      std::function<GroupResult()> call;
    } refused[] = {
        {"rename", [&] { return a.membership.rename_group(group_id, "while ahead"); }},
        {"role change", [&] { return a.membership.set_member_role(group_id, b.id(), GroupRole::Admin); }},
        {"leave", [&] { return b.membership.leave_group(group_id); }},
    };
    for (const auto& row : refused) {
      auto r = row.call();
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().kind(), protocol::ProtocolError::Kind::InvalidState) << row.name;
      EXPECT_TRUE(r.error().display().starts_with("This device's clock looks ahead")) << r.error().display();
    }
    // Weighed by the group's other members' word alone.
    std::vector<std::string> asked = a.port.clock_asked_of;
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> others{b.id(), c.id()};
    std::sort(others.begin(), others.end());
    EXPECT_EQ(asked, others);
    EXPECT_TRUE(a.port.sent.empty());
    EXPECT_TRUE(b.port.sent.empty());
    EXPECT_TRUE(a.port.events.empty() || a.port.events.back().kind != GroupEvent::Kind::Renamed);
    auto metadata = a.install.mls->group_metadata(group_id).value();
    EXPECT_EQ(metadata->name, std::optional<std::string>("friends"));
    EXPECT_EQ(metadata->role_of(b.id()), GroupRole::Member);
    EXPECT_TRUE(b.install.mls->has_group(group_id).value());
    EXPECT_EQ(epoch_of(a), epoch) << "no key update either";
  }
  a.port.clock_ahead = false;
  ASSERT_TRUE(a.membership.rename_group(group_id, "put right"));
  EXPECT_EQ(a.port.frames_to(b.id(), kGroupRenameMarker).size(), 1u);
}

// A sealed control opens at the epoch it was sealed for, or at one a commit
// its sender had not seen took the receiver from: ahead of the receiver it
// waits for the commit that gets it there; behind it, once that epoch's key
// is gone, it is not taken (so never counted delivered); one that does not
// open is dropped; a plain one passes as it is only where sealing is not
// required.
TEST_F(GroupMembershipTrio, ASealedControlOpensAtItsEpochOrARecentOne) {
  for (GroupMember* m : {&a, &b, &c}) m->port.seal = true;
  invite(b);
  using K = GroupMembership::ControlRecord::Kind;
  a.port.sent.clear();
  ASSERT_TRUE(a.membership.rename_group(group_id, "at one"));
  const std::string at_one = a.port.frames_to(b.id(), kGroupRenameMarker).at(0);
  // Carol joins; Bob has not applied the commit yet.
  invite(c);
  const std::string commit = a.port.frames_to(b.id(), kGroupCommitMarker).at(0);
  a.port.sent.clear();
  ASSERT_TRUE(a.membership.rename_group(group_id, "at two"));
  const std::string at_two = a.port.frames_to(b.id(), kGroupRenameMarker).at(0);
  std::string tampered = at_one;
  tampered[tampered.find("\"sealed\":\"") + 12] ^= 1;

  EXPECT_EQ(b.membership.unseal_control(kGroupRenameMarker, a.id(), at_two).kind, K::Later);
  ASSERT_EQ(b.membership.handle_group_commit(a.id(), commit).kind, GroupCommitOutcome::Kind::Applied);
  auto opened = b.membership.unseal_control(kGroupRenameMarker, a.id(), at_two);
  EXPECT_EQ(opened.kind, K::Record);
  EXPECT_EQ(opened.epoch, std::optional<std::uint64_t>(2));
  auto crossed = b.membership.unseal_control(kGroupRenameMarker, a.id(), at_one);
  EXPECT_EQ(crossed.kind, K::Record);
  EXPECT_EQ(crossed.epoch, std::optional<std::uint64_t>(1));
  EXPECT_EQ(b.membership.unseal_control(kGroupRenameMarker, a.id(), tampered).kind, K::Dropped);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.install.mls->self_update(group_id));
  EXPECT_EQ(b.membership.unseal_control(kGroupRenameMarker, a.id(), at_one).kind, K::Unopened);

  const std::string plain = GroupRenamePayload{group_id, "plain", a.id()}.serialize();
  EXPECT_EQ(b.membership.unseal_control(kGroupRenameMarker, a.id(), plain).kind, K::Unsealed);
  b.port.seal = false;
  auto passed = b.membership.unseal_control(kGroupRenameMarker, a.id(), plain);
  EXPECT_EQ(passed.kind, K::Record);
  EXPECT_EQ(passed.record, plain);
}

}  // namespace
}  // namespace kestrane::groups

namespace kestrane::groups {
namespace {

// A client that skips the leaf identity checks, working on a member's own
// MLS state: the MLS library over the member's storage, signing with the
// member's key. Nothing it does is written unless asked.
class UncheckedMlsStack {
 public:
  explicit UncheckedMlsStack(GroupMember& m) : member_(m), adapter_(m.install.storage) {}

  // A commit adding the key packages to the member's group, and its Welcome.
  rfc9420::CommitResult commit_adds(const std::string& group_id, const std::vector<base::Bytes>& key_packages) {
    auto group = load(group_id);
    rfc9420::CommitRequest options;
    for (const auto& kp : key_packages) options.adds.push_back(rfc9420::decode<rfc9420::KeyPackage>(kp).value());
    return group.commit(options, member_.install.mls->signer().value(), rfc9420::Random(member_.install.env)).value();
  }
  // Merges a received commit into the member's stored group.
  void apply(const std::string& group_id, const rfc9420::MlsMessage& commit) {
    auto group = load(group_id);
    auto processed = group.process(commit).value();
    ASSERT_TRUE(group.merge_staged_commit(*std::get<std::shared_ptr<rfc9420::StagedCommit>>(processed.content)));
    ASSERT_TRUE(group.store(adapter_));
  }

 private:
  rfc9420::Group load(const std::string& group_id) {
    return rfc9420::Group::load(adapter_, base::as_bytes(group_id)).value().value();
  }
  GroupMember& member_;
  mls::MlsStorageAdapter adapter_;
};

// A leaf that does not prove its identity never enters a roster: a commit or
// Welcome carrying one is refused and reported against its sender, and group
// state that holds one (written by a client that skipped the checks) is
// reported against the local user, at most once per 300 s, with the roster
// leaving it out.
TEST_F(GroupMembershipTrio, UnprovenLeavesAreRefusedOrKeptOutOfTheRosterAndReported) {
  invite(b);
  invite(c, {&b});
  GroupMember d{20}, e{22};
  const base::Bytes unproven = mls::testing::unproven_key_package(d.id(), a.install.env);
  UncheckedMlsStack at_a(a);

  // The admin's own commit adding it: b refuses it and stays where it was.
  const auto commit = at_a.commit_adds(group_id, {unproven});
  const std::string commit_frame = GroupMlsCommitPayload{group_id, GroupCommitType::Add,
                                                         base::base64_encode(rfc9420::encode(commit.commit)),
                                                         epoch_of(a) + 1, d.id(), {}, {}, {}}
                                       .serialize();
  const auto epoch = epoch_of(b);
  b.port.events.clear();
  EXPECT_EQ(b.membership.handle_group_commit(a.id(), commit_frame).kind, GroupCommitOutcome::Kind::Dropped);
  EXPECT_EQ(epoch_of(b), epoch);
  EXPECT_EQ(roster_of(b), (Roster{a.id(), b.id(), c.id()}));
  EXPECT_EQ(b.port.unproven, (std::vector<std::string>{a.id()}));
  EXPECT_TRUE(b.port.events.empty());

  // A Welcome into a group whose tree holds it: e does not join.
  auto second = a.membership.create_group("second");
  ASSERT_TRUE(second);
  const auto invite_e = at_a.commit_adds(*second, {e.install.key_package(), unproven});
  ASSERT_TRUE(invite_e.welcome);
  e.membership.handle_group_welcome(
      next_message_id(), a.id(),
      GroupMlsWelcomePayload{*second, "second", base::base64_encode(rfc9420::encode(*invite_e.welcome)),
                             {a.id(), e.id(), d.id()}, {{a.id(), GroupRole::Admin}}, {}, {}, a.id()}
          .serialize());
  EXPECT_FALSE(e.install.mls->has_group(*second).value());
  EXPECT_EQ(e.port.unproven, (std::vector<std::string>{a.id()}));
  EXPECT_TRUE(e.port.events.empty());

  // c's state takes the commit through a client that skipped the checks,
  // and c starts over it.
  UncheckedMlsStack(c).apply(group_id, commit.commit);
  GroupMember c_after{13, c.install.storage};
  base::log::CaptureSink logs;
  const char* kRosterError =
      "SECURITY: local group state holds leaves that do not prove the identity they claim; they are kept out of the "
      "roster and cannot speak, but they have read everything sent to this group";
  const char* kSuppressed = "Suppressing repeated unproven-leaf report within the rate-limit window";
  const struct {
    const char* name;
    std::int64_t after_ms;  // since the previous row
    bool reported;
  } rows[] = {
      {"first read", 0, true},
      {"10 s later", 10'000, false},
      {"299 s after the first", 289'000, false},
      {"300 s after the first", 1'000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    c_after.install.env.advance_ms(row.after_ms);
    c_after.port.unproven.clear();
    logs.clear();
    auto roster = c_after.membership.verified_group_roster(group_id);
    ASSERT_TRUE(roster) << roster.error().display();
    EXPECT_EQ(*roster, (Roster{a.id(), b.id(), c.id()}));
    EXPECT_EQ(c_after.port.unproven, row.reported ? std::vector<std::string>{c_after.id()} : std::vector<std::string>{});
    const auto errors = logs.with_message(kRosterError);
    ASSERT_EQ(errors.size(), row.reported ? 1u : 0u);
    if (row.reported) {
      ASSERT_NE(errors[0].field("unproven_members"), nullptr);
      EXPECT_EQ(*errors[0].field("unproven_members"), "1");
    }
    EXPECT_EQ(logs.with_message(kSuppressed).size(), row.reported ? 0u : 1u);
  }
  EXPECT_EQ(c_after.install.mls->group_info(group_id).value()->unverified_member_count, 1u);
}

}  // namespace
}  // namespace kestrane::groups

namespace kestrane::groups {
namespace {

// A group never stays without an admin: when a merged commit removed the
// last one, the remaining member with the smallest id becomes admin, locally
// and without a frame, so every member makes the same choice.
TEST_F(GroupMembershipTrio, WhenTheLastAdminIsGoneTheSmallestRemainingIdIsPromoted) {
  invite(b);
  invite(c, {&b});
  // b, no admin, removes the only one; c does not enforce commits and merges it.
  auto removed = b.install.mls->remove_member(group_id, a.id());
  ASSERT_TRUE(removed) << removed.error().display();
  c.install.mls->set_commit_enforcement(false);
  base::log::CaptureSink logs;
  EXPECT_EQ(c.membership.handle_group_commit(b.id(), commit_frame_for(group_id, GroupCommitType::Remove, *removed)).kind,
            GroupCommitOutcome::Kind::Applied);
  ASSERT_EQ(roster_of(c), (Roster{b.id(), c.id()}));
  auto metadata = c.install.mls->group_metadata(group_id).value();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->role_of(std::min(b.id(), c.id())), GroupRole::Admin);
  EXPECT_EQ(metadata->role_of(std::max(b.id(), c.id())), GroupRole::Member);
  EXPECT_EQ(logs.with_message("Auto-promoted member to admin after last admin was removed").size(), 1u);
}

}  // namespace
}  // namespace kestrane::groups

namespace kestrane::groups {
namespace {

// The roster cache is empty after a restart; what the owner reads from it
// falls back to MLS state, so a restart neither lifts the member limit nor
// sends a rename to nobody.
TEST_F(GroupMembershipTrio, AnEmptyRosterCacheFallsBackToMlsState) {
  invite(b);
  const struct {
    const char* name;
    bool cached;
  } rows[] = {{"cached", true}, {"after a restart", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.cached) a.tables.roster_cache.erase(group_id);
    auto full = a.membership.check_member_limit(group_id, 2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "Group has 2 members, cannot exceed 2 limit");
    if (!row.cached) a.tables.roster_cache.erase(group_id);
    EXPECT_TRUE(a.membership.check_member_limit(group_id, 3));

    if (!row.cached) a.tables.roster_cache.erase(group_id);
    a.port.sent.clear();
    ASSERT_TRUE(a.membership.rename_group(group_id, std::string("renamed ") + row.name));
    EXPECT_EQ(a.port.frames_to(b.id(), kGroupRenameMarker).size(), 1u);
  }
  // A group nobody holds counts no members.
  EXPECT_TRUE(a.membership.check_member_limit("group:nosuchgroup", 1));
}

}  // namespace
}  // namespace kestrane::groups
