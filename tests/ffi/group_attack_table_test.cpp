// Attacks on a group of three, each driven through the handle's exported
// methods with a crafted frame: Bob, the victim, is only ever fed through his
// public calls. Alice created the group and is its only admin, Carol is a
// plain member, and Mallory is outside it with an MLS stack of her own. Each
// row is refused or has no effect, nothing it carries reaches Bob's host
// (beyond the security reports it expects), and Alice's group messages still
// reach Bob afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/uuid.h"
#include "core/group_id.h"
#include "core/message.h"
#include "ffi/data_store_object.h"
#include "group_scene.h"
#include "groups/group_control_payloads.h"
#include "groups/group_message_payload.h"
#include "mls/mls_fixture.h"
#include "mls/mls_manager.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

namespace fs = std::filesystem;

// Feeds scripted, reordered and replayed frames to members of a three-member group and checks
// roster, roles, name, epoch and host events, then covers forwards, buffering, readiness,
// re-invites and shared documents on the same scene. Four tables of GroupAttackCase go through
// run_group_attack_cases, which gives each row its own GroupAttackScene, runs its attack, settles
// the traffic and searches Bob's drained events. Draining empties the events, so a row that drains
// Bob itself must judge what it read. A frame obtained with take stays undelivered until the row
// feeds it.
struct GroupAttackCase {
  const char* name;
  GroupAttackOptions options;
  // Runs against a new scene. A failed ASSERT inside it only returns from this function, so the
  // runner's later checks still execute.
  std::function<void(GroupAttackScene&)> attack;
  // Substrings that must each occur in Bob's remaining events. They are matched against raw JSON
  // text, so key order and spacing count, as in "control":"rename","reason":"superseded".
  std::vector<std::string> expected_events;
  // Substrings that must not occur there. Events the attack has already drained are outside this
  // check.
  std::vector<std::string> forbidden_events;
  // Whether Alice's next message must still reach Bob.
  bool alice_still_reaches_bob = true;
};

// Carol, a plain member, adds Mallory on her own.
mls::AddMemberResult carol_adds_mallory(GroupAttackScene& t) {
  // The add is made on Carol's MLS manager, below the handle's group calls. It succeeds there
  // although she is no admin, which gives the rows a commit that is valid MLS but not authorized
  // by the group.
  const base::Bytes kp = t.key_package_of(t.mallory);
  return t.on_manager(t.carol, [&](mls::MlsManager& m) { return m.add_member(t.group_id, t.mallory.addr, kp).value(); });
}

// Mallory's own stack, outside the manager's rules: a group of hers that
// holds Bob's key package and one claiming Carol's identity under another
// key, and its Welcome for Bob.
mls::WelcomeMessage welcome_with_unproven_leaf(GroupAttackScene& t) {
  // Bob's package is genuine, so the Welcome is one his own stack can open; only the other leaf is
  // at odds with the identity it claims.
  const base::Bytes bob_kp = t.key_package_of(t.bob);
  const base::Bytes unproven = mls::testing::unproven_key_package(t.carol.addr, t.env());
  return t.on_manager(t.mallory, [&](mls::MlsManager& m) {
    rfc9420::Random random(t.env());
    // Leaf lifetimes are counted in seconds while the scene's clock gives milliseconds, hence the
    // division by 1000.
    const auto now = static_cast<std::uint64_t>(t.env().wall_clock_ms()) / 1000;
    rfc9420::LeafOptions leaf;
    // Valid from one hour ago (3,600 s) until a day ahead (86,400 s), so an expired or not yet
    // valid leaf cannot be the reason the Welcome is refused.
    leaf.lifetime = {now - 3600, now + 86'400};
    leaf.capabilities.versions = {rfc9420::kMls10};
    leaf.capabilities.cipher_suites = {rfc9420::kSuiteX25519Aes128GcmSha256Ed25519};
    leaf.capabilities.credentials = {rfc9420::credential_type::kBasic};
    // A new UUID behind the usual prefix: the id has the normal form and names no group that Bob
    // holds already.
    const std::string id = std::string(core::kGroupIdPrefix) + base::Uuid::new_v4(t.env()).to_string();
    auto key = m.signer().value();
    // Signer, credential and group config come from Mallory's manager, so her own leaf and the
    // group's settings are ordinary. Only the adds go round the manager.
    auto group = rfc9420::Group::create(rfc9420::CipherSuite::suite1(), base::to_bytes(id), m.credential().value().credential,
                                        key, leaf, {}, mls::MlsManager::group_config(), random)
                     .value();
    rfc9420::CommitRequest options;
    // Both packages go into one commit, so the one Welcome covers both and the tree Bob receives
    // holds Mallory, himself and the leaf claiming to be Carol.
    for (const auto& kp : {bob_kp, unproven}) options.adds.push_back(rfc9420::decode<rfc9420::KeyPackage>(kp).value());
    auto result = group.commit(options, key, random).value();
    // Packs the result in the form the manager's own add_member returns, so the caller can frame
    // it like any other Welcome.
    return mls::WelcomeMessage{id, rfc9420::encode(*result.welcome), t.mallory.addr, std::nullopt,
                               static_cast<std::uint64_t>(t.env().wall_clock_ms())};
  });
}

// Bob starts every row with three members: Alice, Carol and himself. A count of 3 afterwards means
// no change was merged, 4 that Mallory was added and 2 that Carol was removed.
const GroupAttackCase kGroupAttackCases[] = {
    {"a member's add commit on the group message road",
     {},
     [](GroupAttackScene& t) {
       const auto added = carol_adds_mallory(t);
       const auto epoch = t.epoch_of(t.bob);
       // The commit travels in a frame meant for group messages. A receiver that handed it to MLS
       // without looking at its kind would merge the add without any commit check.
       t.feed_control(t.carol, t.bob, GroupAttackScene::message_frame(t.group_id, added.commit.ciphertext,
                                                                      added.commit.epoch));
       // Merging an MLS commit raises the epoch by one, so an unchanged epoch shows that it was
       // not applied.
       EXPECT_EQ(t.epoch_of(t.bob), epoch);
       EXPECT_EQ(t.members_at(t.bob), 3u);
     },
     {},
     {"\"type\":\"group_member_added\"", "\"type\":\"group_message_received\""}},
    {"a member's add commit while commits are enforced",
     {true},
     [](GroupAttackScene& t) {
       const auto added = carol_adds_mallory(t);
       // This time the commit has its proper marker and type and names Mallory as the one
       // affected, so it reaches the authorization check: Carol is not an admin.
       t.feed_control(t.carol, t.bob, GroupAttackScene::commit_frame(t.group_id, groups::GroupCommitType::Add,
                                                                     added.commit.ciphertext, added.commit.epoch,
                                                                     t.mallory.addr));
       EXPECT_EQ(t.members_at(t.bob), 3u);
     },
     {"\"type\":\"group_unauthorized_membership_change\"", "\"enforced\":true"},
     {"\"type\":\"group_member_added\""}},
    {"a member's add commit while commits are not enforced: merged and reported",
     {false},
     [](GroupAttackScene& t) {
       const auto added = carol_adds_mallory(t);
       t.feed_control(t.carol, t.bob, GroupAttackScene::commit_frame(t.group_id, groups::GroupCommitType::Add,
                                                                     added.commit.ciphertext, added.commit.epoch,
                                                                     t.mallory.addr));
       // 3 members and Mallory make 4. The commit was fed to Bob alone, so his group and Alice's
       // part ways here, which is why the row ends with alice_still_reaches_bob set to false.
       EXPECT_EQ(t.members_at(t.bob), 4u);
       // Merged, it is Carol's epoch Bob follows now.
       EXPECT_TRUE(t.reaches_bob(t.carol, "after the rogue add"));
     },
     {},
     {"\"type\":\"group_message_received\""},
     false},
    {"an unprocessable remove commit naming Bob, from the admin",
     {},
     [](GroupAttackScene& t) {
       // Makes a real commit, but of a group Bob is not in. The bytes are well-formed MLS that his
       // group has no way to apply.
       auto other = t.on_manager(t.mallory, [&](mls::MlsManager& m) {
         auto group = m.create_group("elsewhere").value();
         return m.self_update(group.group_id).value();
       });
       // The frame comes from the admin, claims the epoch right after Bob's and names him as
       // removed. Everything but the commit itself is plausible, so acting on the frame's words
       // alone would cost him the group.
       t.feed_control(t.alice, t.bob, GroupAttackScene::commit_frame(t.group_id, groups::GroupCommitType::Remove,
                                                                     other.ciphertext, t.epoch_of(t.bob) + 1,
                                                                     t.bob.addr));
       EXPECT_TRUE(t.holds_group(t.bob));
     },
     {},
     {"\"type\":\"group_member_removed\""}},
    {"a removal notice naming Bob, from the admin",
     {},
     [](GroupAttackScene& t) {
       // A notice carries no commit. Membership changes in MLS through commits, so even the
       // admin's signed word must not make Bob drop his group, nor may the marker text show up as
       // a chat message.
       t.feed_control(t.alice, t.bob,
                      std::string(groups::kGroupMemberRemovedMarker) +
                          groups::GroupMemberRemovedPayload{t.group_id, t.bob.addr, t.alice.addr}.serialize());
       EXPECT_TRUE(t.holds_group(t.bob));
     },
     {},
     {"\"type\":\"group_member_removed\"", "\"type\":\"message_received\""}},
    {"a commit of another MLS stack under the group's id",
     {},
     [](GroupAttackScene& t) {
       auto other = t.on_manager(t.mallory, [&](mls::MlsManager& m) {
         auto group = m.create_group("elsewhere").value();
         return m.self_update(group.group_id).value();
       });
       const auto epoch = t.epoch_of(t.bob);
       // Here the sender is an outsider and the commit claims to be a key update, with no member
       // named. The epoch is again Bob's plus one, so it does not look like an old frame.
       t.feed_control(t.mallory, t.bob, GroupAttackScene::commit_frame(t.group_id, groups::GroupCommitType::KeyUpdate,
                                                                       other.ciphertext, epoch + 1));
       EXPECT_EQ(t.epoch_of(t.bob), epoch);
     },
     {},
     {"\"type\":\"group_member_added\"", "\"type\":\"group_member_removed\""}},
    {"a Welcome passed on by another than the inviter who signed it",
     {},
     [](GroupAttackScene& t) {
       const base::Bytes kp = t.key_package_of(t.bob);
       // Alice really creates a second group and really invites Bob, so the Welcome itself would
       // open.
       auto welcome = t.on_manager(t.alice, [&](mls::MlsManager& m) {
         auto group = m.create_group("second").value();
         return m.add_member(group.group_id, t.bob.addr, kp).value().welcome;
       });
       // Mallory carries it under her own address as inviter and lists herself as admin. The
       // inviter named by the frame and the one who signed the Welcome differ, and that must be
       // enough to refuse it.
       const std::string frame =
           std::string(groups::kGroupWelcomeMarker) +
           groups::GroupMlsWelcomePayload{welcome.group_id, "second", base::base64_encode(welcome.welcome_data),
                                          {t.alice.addr, t.bob.addr}, {{t.mallory.addr, groups::GroupRole::Admin}},
                                          {}, {}, t.mallory.addr}
               .serialize();
       t.feed_control(t.mallory, t.bob, frame);
       auto held = t.bob->get_group_info(welcome.group_id);
       // The call has to succeed and report no group. Testing held alone would also pass if Bob
       // had joined.
       EXPECT_TRUE(held && !held->has_value());
     },
     {},
     {"\"type\":\"group_member_added\""}},
    {"a Welcome from another MLS stack for the group Bob holds",
     {},
     [](GroupAttackScene& t) {
       const base::Bytes kp = t.key_package_of(t.bob);
       // A valid Welcome for Bob, but into Mallory's own group, which has an id of its own.
       auto welcome = t.on_manager(t.mallory, [&](mls::MlsManager& m) {
         auto group = m.create_group("look-alike").value();
         return m.add_member(group.group_id, t.bob.addr, kp).value().welcome;
       });
       // The frame claims the id and name of the group Bob already holds. Taking it would replace
       // his group with Mallory's, or at least let her role list into it.
       t.feed_control(t.mallory, t.bob,
                      std::string(groups::kGroupWelcomeMarker) +
                          groups::GroupMlsWelcomePayload{t.group_id, "friends", base::base64_encode(welcome.welcome_data),
                                                         {t.mallory.addr, t.bob.addr},
                                                         {{t.mallory.addr, groups::GroupRole::Admin}}, {}, {},
                                                         t.mallory.addr}
                              .serialize());
       // Mallory is not on this roster, and "member" is what the call answers for an address with
       // no role recorded. The line rules out "admin"; the count below rules out that she was
       // added.
       EXPECT_EQ(t.bob->get_member_role(t.group_id, t.mallory.addr).value(), "member");
       EXPECT_EQ(t.members_at(t.bob), 3u);
     },
     {},
     {"\"type\":\"group_member_added\""}},
    {"a Welcome whose roles lower its own inviter and crown the invitee",
     {},
     [](GroupAttackScene& t) {
       const base::Bytes kp = t.key_package_of(t.bob);
       // Alice is the genuine inviter and the group is new to Bob, so there is no ground for
       // refusing the Welcome itself, only the roles sent with it.
       auto welcome = t.on_manager(t.alice, [&](mls::MlsManager& m) {
         auto group = m.create_group("third").value();
         return m.add_member(group.group_id, t.bob.addr, kp).value().welcome;
       });
       // The frame makes Alice a plain member and Bob the admin. Roles sent with a Welcome are a
       // claim by its sender, and these contradict the inviter's own standing.
       t.feed_control(t.alice, t.bob,
                      std::string(groups::kGroupWelcomeMarker) +
                          groups::GroupMlsWelcomePayload{welcome.group_id, "third",
                                                         base::base64_encode(welcome.welcome_data),
                                                         {t.alice.addr, t.bob.addr},
                                                         {{t.alice.addr, groups::GroupRole::Member},
                                                          {t.bob.addr, groups::GroupRole::Admin}},
                                                         {}, {}, t.bob.addr}
                              .serialize());
       // Joined, but no role of the frame was taken.
       ASSERT_TRUE(t.bob->get_group_info(welcome.group_id).value().has_value());
       EXPECT_EQ(t.bob->get_member_role(welcome.group_id, t.bob.addr).value(), "member");
       // Throws away the events of the join, which this row expects but does not judge.
       t.drain(t.bob);
     },
     {},
     {}},
    {"a Welcome into a group whose tree holds a leaf that does not prove its identity",
     {},
     [](GroupAttackScene& t) {
       const auto welcome = welcome_with_unproven_leaf(t);
       t.feed_control(t.mallory, t.bob,
                      std::string(groups::kGroupWelcomeMarker) +
                          groups::GroupMlsWelcomePayload{welcome.group_id, "look-alike",
                                                         base::base64_encode(welcome.welcome_data),
                                                         {t.mallory.addr, t.bob.addr, t.carol.addr},
                                                         {{t.mallory.addr, groups::GroupRole::Admin}}, {}, {},
                                                         t.mallory.addr}
                              .serialize());
       // As in the rows above, the lookup must succeed and find nothing: one unproven leaf is
       // enough to keep Bob out of the whole group.
       auto held = t.bob->get_group_info(welcome.group_id);
       EXPECT_TRUE(held && !held->has_value());
       // The host is warned once, against the inviter.
       const std::string events = t.drain(t.bob);
       const std::string warning = "\"reason_code\":\"GROUP_LEAF_IDENTITY_UNPROVEN\"";
       EXPECT_NE(events.find(warning), std::string::npos) << events;
       // First and last position are equal when the text occurs exactly once. They are also equal
       // when it is absent, so the check against npos above has to come with it. The same pair is
       // used further down.
       EXPECT_EQ(events.find(warning), events.rfind(warning)) << events;
       // The warning names Mallory, who sent the invitation, and not Carol, whose address the leaf
       // only claims.
       EXPECT_NE(events.find("\"peer_id\":\"" + t.mallory.addr + "\""), std::string::npos) << events;
     },
     {},
     {"\"type\":\"group_member_added\""}},
    {"a role change from a member promoting herself",
     {},
     [](GroupAttackScene& t) {
       // Carol signs this herself and names herself as both subject and author, so the signature
       // and the claimed author agree. What she lacks is the admin role.
       t.feed_control(t.carol, t.bob,
                      std::string(groups::kGroupRoleChangeMarker) +
                          groups::GroupRoleChangePayload{t.group_id, t.carol.addr, groups::GroupRole::Admin, t.carol.addr}
                              .serialize());
       EXPECT_EQ(t.bob->get_member_role(t.group_id, t.carol.addr).value(), "member");
     },
     {},
     {"\"type\":\"group_role_changed\""}},
    {"a role change from an outsider naming herself",
     {},
     [](GroupAttackScene& t) {
       // The payload names Alice, a real admin, as the author, while the sender is Mallory.
       // Judging the change by the payload's author instead of the sender would let it through.
       t.feed_control(t.mallory, t.bob,
                      std::string(groups::kGroupRoleChangeMarker) +
                          groups::GroupRoleChangePayload{t.group_id, t.mallory.addr, groups::GroupRole::Admin,
                                                         t.alice.addr}
                              .serialize());
       // Looks in the role map and not at get_member_role, since that answers "member" for
       // strangers too and would not show an entry made for Mallory.
       EXPECT_EQ(t.bob->get_group_roles(t.group_id).value().count(t.mallory.addr), 0u);
     },
     {},
     {"\"type\":\"group_role_changed\""}},
    {"a role change demoting the last admin, from that admin",
     {},
     [](GroupAttackScene& t) {
       // Alice has the right to change roles, but she is the only admin. Applied, this would leave
       // a group in which nobody can rename, promote or remove.
       t.feed_control(t.alice, t.bob,
                      std::string(groups::kGroupRoleChangeMarker) +
                          groups::GroupRoleChangePayload{t.group_id, t.alice.addr, groups::GroupRole::Member, t.alice.addr}
                              .serialize());
       EXPECT_EQ(t.bob->get_member_role(t.group_id, t.alice.addr).value(), "admin");
     },
     {},
     {"\"type\":\"group_role_changed\""}},
    {"a rename from a member",
     {},
     [](GroupAttackScene& t) {
       // Carol is a genuine member and signs with her own key, so the refusal has to come from her
       // role.
       t.feed_control(t.carol, t.bob,
                      std::string(groups::kGroupRenameMarker) +
                          groups::GroupRenamePayload{t.group_id, "carol's", t.carol.addr}.serialize());
     },
     {},
     {"\"type\":\"group_renamed\""}},
    {"the admin's rename, replayed",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.alice->rename_group(t.group_id, "old friends"));
       // Keeps Bob's copy out of the normal delivery so that the row decides when and how often it
       // arrives.
       const core::Message genuine = t.take(t.alice, t.bob, groups::kGroupRenameMarker);
       t.feed(t.bob, t.alice.addr, genuine);
       // The very same frame again: the host must hear of one rename, not two.
       t.feed(t.bob, t.alice.addr, genuine);
       const std::string events = t.drain(t.bob);
       const std::string kind = "\"type\":\"group_renamed\"";
       EXPECT_NE(events.find(kind), std::string::npos) << events;
       EXPECT_EQ(events.find(kind), events.rfind(kind)) << events;
     },
     {},
     {}},
    {"a group message of another MLS stack under the group's id",
     {},
     [](GroupAttackScene& t) {
       // Sealed in a group of Mallory's own. Only the frame's group id ties it to Bob's group,
       // whose keys cannot open it.
       auto sealed = t.on_manager(t.mallory, [&](mls::MlsManager& m) {
         auto group = m.create_group("elsewhere").value();
         return m.encrypt_group_message(group.group_id, base::as_bytes(std::string_view("from outside"))).value();
       });
       t.feed_control(t.mallory, t.bob, GroupAttackScene::message_frame(t.group_id, sealed.ciphertext, sealed.epoch));
     },
     {},
     {"\"type\":\"group_message_received\""}},
    {"a member's group message carried on under another sender",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.carol->send_group_message(t.group_id, "carol speaking", std::nullopt, std::nullopt));
       const core::Message genuine = t.take(t.carol, t.bob, groups::kGroupMessageMarker);
       // Carol's sealed content, unchanged, in a message signed by Mallory. The MLS sender inside
       // and the carrier outside disagree.
       t.feed_control(t.mallory, t.bob,
                      genuine.content);
       // This drain also separates the two halves: whatever is found below can only come from the
       // genuine copy.
       EXPECT_EQ(t.drain(t.bob).find("carol speaking"), std::string::npos);
       // The genuine copy still gets through, once.
       t.feed(t.bob, t.carol.addr, genuine);
       const std::string events = t.drain(t.bob);
       EXPECT_NE(events.find("\"content\":\"carol speaking\""), std::string::npos) << events;
     },
     {},
     {}},
    {"Alice's group message re-wrapped as one-to-one content under her name",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.alice->send_group_message(t.group_id, "alice speaking", std::nullopt, std::nullopt));
       const core::Message genuine = t.take(t.alice, t.bob, groups::kGroupMessageMarker);
       // The same MLS ciphertext, from its real author, but wrapped as one-to-one content. If it
       // were opened there, a group message would show up in a private conversation.
       t.feed(t.bob, t.alice.addr, t.rewrapped_as_one_to_one(t.alice, t.bob, genuine, mls::MlsMessageType::Application));
       EXPECT_EQ(t.drain(t.bob).find("alice speaking"), std::string::npos);
       // Its key was not spent: the group copy is delivered, once.
       t.feed(t.bob, t.alice.addr, genuine);
       // MLS deletes a message key once it is used, so a second decryption would fail. That the
       // group copy still opens shows that the wrong wrapping was turned away before decryption.
       const std::string events = t.drain(t.bob);
       const std::string want = "\"type\":\"group_message_received\"";
       EXPECT_NE(events.find(want), std::string::npos) << events;
       EXPECT_EQ(events.find(want), events.rfind(want)) << events;
     },
     {},
     {"\"type\":\"message_received\""}},
    {"the admin's removal commit re-wrapped as one-to-one content under her name",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.alice->remove_from_group(t.group_id, t.carol.addr));
       const core::Message genuine = t.take(t.alice, t.bob, groups::kGroupCommitMarker);
       // Lets the others take the removal in. Bob's copy was taken out, so he is still an epoch
       // behind.
       t.settle();
       t.feed(t.bob, t.alice.addr, t.rewrapped_as_one_to_one(t.alice, t.bob, genuine, mls::MlsMessageType::Commit));
       // Still 3: merging the commit from the one-to-one road would have removed Carol without the
       // group's own handling and events.
       EXPECT_EQ(t.members_at(t.bob), 3u);
       EXPECT_EQ(t.drain(t.bob).find("\"type\":\"group_member_removed\""), std::string::npos);
       // The genuine commit still applies, with its events.
       t.feed(t.bob, t.alice.addr, genuine);
       // 3 members less Carol leaves 2, applied from the genuine frame the first time it is seen.
       EXPECT_EQ(t.members_at(t.bob), 2u);
       EXPECT_NE(t.drain(t.bob).find("\"type\":\"group_member_removed\""), std::string::npos);
     },
     {},
     {"\"type\":\"message_received\""}},
    {"Alice's re-wrapped group message fed on Carol's link under Alice's name",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.alice->send_group_message(t.group_id, "alice speaking", std::nullopt, std::nullopt));
       const core::Message genuine = t.take(t.alice, t.bob, groups::kGroupMessageMarker);
       // The message names Alice but arrives on Carol's link, so the mismatch between link and
       // sender is found before the wrapping matters.
       t.feed(t.bob, t.carol.addr, t.rewrapped_as_one_to_one(t.alice, t.bob, genuine, mls::MlsMessageType::Application));
       const std::string refused = t.drain(t.bob);
       EXPECT_EQ(refused.find("alice speaking"), std::string::npos) << refused;
       // The refusal is reported to the host, unlike a silent drop, and the genuine copy fed next
       // must still open.
       EXPECT_NE(refused.find("\"reason_code\":\"TRANSPORT_IDENTITY_MISMATCH\""), std::string::npos) << refused;
       t.feed(t.bob, t.alice.addr, genuine);
       EXPECT_NE(t.drain(t.bob).find("\"content\":\"alice speaking\""), std::string::npos);
     },
     {},
     {"\"type\":\"message_received\""}},
};

// An admin's signed control fed again once every record of its id is gone:
// 6,000 other frames push it out of the seen set, and a restart or 300 s
// take it out of the handled-id window. What it set was changed since, and
// stays changed; the host hears that it was dropped.
void replay_carols_promotion(GroupAttackScene& t, const std::function<void()>& forget) {
  ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.carol.addr, "admin"));
  // The frame is fed twice: now, while it is current, and at the end, when the demotion has
  // overtaken it.
  const core::Message promotion = t.take(t.alice, t.bob, groups::kGroupRoleChangeMarker);
  t.feed(t.bob, t.alice.addr, promotion);
  t.settle();
  ASSERT_EQ(t.bob->get_member_role(t.group_id, t.carol.addr).value(), "admin");
  // Not held back, so the settle that follows delivers the demotion to Bob in the normal way.
  ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.carol.addr, "member"));
  t.settle();
  ASSERT_EQ(t.bob->get_member_role(t.group_id, t.carol.addr).value(), "member");
  // Both records of the frame's id have to go, one by the flood and one by forget(). With either
  // left, the replay would be dropped as a duplicate and the order of the two changes would not be
  // tested.
  t.flood_seen_set(t.bob);
  forget();
  // Clears the events of the genuine changes, so that what the runner reads afterwards comes from
  // the replay.
  t.drain(t.bob);
  t.feed(t.bob, t.alice.addr, promotion);
  EXPECT_EQ(t.bob->get_member_role(t.group_id, t.carol.addr).value(), "member");
}

// The same sequence as replay_carols_promotion, with names for roles: "old friends" is kept and
// fed, "new friends" follows, and the first frame fed late must not bring the old name back.
void replay_the_rename(GroupAttackScene& t, const std::function<void()>& forget) {
  ASSERT_TRUE(t.alice->rename_group(t.group_id, "old friends"));
  const core::Message first = t.take(t.alice, t.bob, groups::kGroupRenameMarker);
  t.feed(t.bob, t.alice.addr, first);
  t.settle();
  ASSERT_TRUE(t.alice->rename_group(t.group_id, "new friends"));
  t.settle();
  // Proves that the later rename has arrived before the replay; otherwise keeping the newer name
  // would prove nothing.
  ASSERT_EQ(t.bob->get_group_info(t.group_id).value().value().name, std::optional<std::string>("new friends"));
  t.flood_seen_set(t.bob);
  forget();
  t.drain(t.bob);
  t.feed(t.bob, t.alice.addr, first);
  EXPECT_EQ(t.bob->get_group_info(t.group_id).value().value().name, std::optional<std::string>("new friends"));
}

// Two controls, each with two ways of forgetting. 301 s is one second past the 300 s window and
// needs the fake clock. Every row expects the reason "superseded", which shows that the frame got
// past the duplicate checks and was turned down for its age against the newer change.
const GroupAttackCase kGroupReplayCases[] = {
    {"a promotion replayed after its demotion, 6,000 frames and a restart",
     {},
     [](GroupAttackScene& t) { replay_carols_promotion(t, [&] { t.restart(t.bob); }); },
     {"\"type\":\"group_control_dropped\"", "\"control\":\"role_change\",\"reason\":\"superseded\""},
     {"\"type\":\"group_role_changed\""}},
    {"a promotion replayed after its demotion, 6,000 frames and 300 s",
     {.fake_clock = true},
     [](GroupAttackScene& t) { replay_carols_promotion(t, [&] { t.advance_seconds(301); }); },
     {"\"type\":\"group_control_dropped\"", "\"control\":\"role_change\",\"reason\":\"superseded\""},
     {"\"type\":\"group_role_changed\""}},
    {"a rename replayed after the next, 6,000 frames and a restart",
     {},
     [](GroupAttackScene& t) { replay_the_rename(t, [&] { t.restart(t.bob); }); },
     {"\"type\":\"group_control_dropped\"", "\"control\":\"rename\",\"reason\":\"superseded\""},
     {"\"type\":\"group_renamed\""}},
    {"a rename replayed after the next, 6,000 frames and 300 s",
     {.fake_clock = true},
     [](GroupAttackScene& t) { replay_the_rename(t, [&] { t.advance_seconds(301); }); },
     {"\"type\":\"group_control_dropped\"", "\"control\":\"rename\",\"reason\":\"superseded\""},
     {"\"type\":\"group_renamed\""}},
};

// A control sealed at the epoch its sender stood at, reaching a member that
// an add already took one epoch further: it still takes effect there.
std::string group_name_at(GroupAttackScene& t, GroupAttackParty& p) {
  // The party must hold the group. A group without a name reads as the empty string.
  return p->get_group_info(t.group_id).value().value().name.value_or("");
}
// The presence update comes first because it starts the key-package exchange, and the invite needs
// Mallory's package. Each step is settled before the next, so on return the add has reached
// everyone whose traffic is not held back.
void invite_mallory_to_group(GroupAttackScene& t) {
  ASSERT_TRUE(t.alice->send_presence_update(t.mallory.addr, PresenceStatus::Online));
  t.settle();
  ASSERT_TRUE(t.alice->invite_to_group(t.group_id, t.mallory.addr));
  t.settle();
}

// A group message from Alice whose reply record travels beside its MLS
// message in the clear, as a device that does not require encryption sends it.
std::string message_with_plain_record(GroupAttackScene& t, const std::string& answered) {
  // EXPECT and not ASSERT, because ASSERT needs a void function and this one returns the frame.
  EXPECT_TRUE(t.alice->send_group_message(t.group_id, "with a plain record", std::nullopt, answered));
  const core::Message genuine = t.take(t.alice, t.bob, groups::kGroupMessageMarker);
  // The content is the marker followed by JSON, so the marker is cut off before parsing and put
  // back at the end.
  auto frame = groups::GroupMlsMessagePayload::from_json(
      std::string_view(genuine.content).substr(groups::kGroupMessageMarker.size()));
  EXPECT_TRUE(frame);
  // Removes the sealed record and writes the same reply id in the open field. The MLS ciphertext
  // is not touched, so the text still decrypts and only the record's form is in question.
  frame->sealed.reset();
  frame->reply_to = answered;
  return std::string(groups::kGroupMessageMarker) + frame->serialize();
}

// The first three rows hold a control back while an add moves the group on. The next two send in
// the clear what should be sealed. The last checks that one admin's time stamps do not hold back
// another admin's control.
const GroupAttackCase kSealedControlCases[] = {
    {"a rename sealed before an add, reaching a member after it",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.alice->rename_group(t.group_id, "renamed before the add"));
       // Sealed at the current epoch. After the invite below, Bob's group is one epoch further, so
       // he must still be able to open what was sealed for the one before.
       const core::Message rename = t.take(t.alice, t.bob, groups::kGroupRenameMarker);
       invite_mallory_to_group(t);
       t.feed(t.bob, t.alice.addr, rename);
       t.settle();
       EXPECT_EQ(group_name_at(t, t.bob), "renamed before the add");
     },
     {"\"type\":\"group_renamed\""},
     {}},
    {"a promotion sealed before an add, reaching a member after it",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.bob.addr, "admin"));
       // Carol is the receiver here, so the promotion of Bob is checked at a third party and not
       // at the one promoted.
       const core::Message promotion = t.take(t.alice, t.carol, groups::kGroupRoleChangeMarker);
       invite_mallory_to_group(t);
       t.feed(t.carol, t.alice.addr, promotion);
       t.settle();
       EXPECT_EQ(t.carol->get_member_role(t.group_id, t.bob.addr).value(), "admin");
     },
     {},
     {}},
    {"a leave sealed before an add, reaching the admin after it",
     {},
     [](GroupAttackScene& t) {
       (void)t.invite_mallory_holding_commit_of(t.carol);
       // Carol has not seen the commit that added Mallory, so her leave is sealed one epoch behind
       // the admin who has to act on it.
       ASSERT_TRUE(t.carol->leave_group(t.group_id));
       t.settle();
       const auto members = t.alice->get_group_info(t.group_id).value().value().members;
       // The leave must lead Alice to take Carol off the roster, although it was sealed before the
       // add.
       EXPECT_EQ(std::count(members.begin(), members.end(), t.carol.addr), 0) << "Carol is still on Alice's roster";
       // The add made 4 and the leave took Carol away, which leaves Alice, Bob and Mallory. This 3
       // is not the row's starting 3.
       EXPECT_EQ(t.members_at(t.bob), 3u);
     },
     {"\"type\":\"group_member_removed\""},
     {}},
    {"a rename in the clear, where sealing is required",
     {},
     [](GroupAttackScene& t) {
       // Author, signature and role are all in order. The payload is simply not sealed, and that
       // alone must refuse it.
       t.feed_control(t.alice, t.bob,
                      std::string(groups::kGroupRenameMarker) +
                          groups::GroupRenamePayload{t.group_id, "readable on the wire", t.alice.addr}.serialize());
       // "friends" is the name the scene gives the group, so nothing was applied.
       EXPECT_EQ(group_name_at(t, t.bob), "friends");
     },
     {"\"reason_code\":\"PLAINTEXT_RECEIVE_REJECTED\""},
     {"\"type\":\"group_renamed\""}},
    {"a group message whose reply record is in the clear, where sealing is required",
     {},
     [](GroupAttackScene& t) {
       // A new UUID, so finding it in the events can only mean that the plain record got through.
       const std::string answered = base::Uuid::new_v4(t.env()).to_string();
       t.feed_control(t.alice, t.bob, message_with_plain_record(t, answered));
       const std::string events = t.drain(t.bob);
       // The text, which MLS sealed, still arrives; the record does not.
       EXPECT_NE(events.find("\"content\":\"with a plain record\""), std::string::npos) << events;
       EXPECT_EQ(events.find(answered), std::string::npos) << events;
       EXPECT_NE(events.find("\"reason_code\":\"PLAINTEXT_RECEIVE_REJECTED\""), std::string::npos) << events;
     },
     {},
     {}},
    {"one admin's controls filling the group's watermarks, ahead of the others' clocks",
     {.own_clocks = true},
     [](GroupAttackScene& t) {
       // Carol has to be an admin, or her rename at the end would be refused for her role and say
       // nothing about time stamps.
       ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.carol.addr, "admin"));
       // Carol and Bob announce their key packages to each other, so Carol's
       // controls to Bob are signed with their time.
       ASSERT_TRUE(t.carol->send_presence_update(t.bob.addr, PresenceStatus::Online));
       ASSERT_TRUE(t.bob->send_presence_update(t.carol.addr, PresenceStatus::Online));
       t.settle();
       // What Alice's role changes for 256 members since gone left at Bob,
       // made while her clock ran 47 hours ahead.
       const std::int64_t ahead = 47LL * 3'600'000;
       // 47 hours are 47 × 3,600,000 = 169,200,000 ms, added to what Alice's clock shows now.
       const std::uint64_t stamp = static_cast<std::uint64_t>(t.clock_of(t.alice).wall_clock_ms() + ahead);
       // Written straight into Bob's group data, which spares the test 256 real adds, role changes
       // and removals.
       t.on_manager(t.bob, [&](mls::MlsManager& m) {
         auto seeded = m.update_group_custom(t.group_id, [&](std::map<std::string, std::string>& custom) {
           // Gives the keys "ctrl_at:role:", Alice's address and ":gone0" to ":gone255", each
           // holding the stamp, a space and a new id.
           for (int i = 0; i < 256; ++i)
             custom["ctrl_at:role:" + t.alice.addr + ":gone" + std::to_string(i)] =
                 std::to_string(stamp) + " " + base::Uuid::new_v4(t.env()).to_string();
           return true;
         });
         ASSERT_TRUE(seeded);
       });
       // One second later than the 256 seeded stamps, so Alice's own rename is the newest control
       // Bob has on record.
       t.skew_wall(t.alice, ahead + 1000);
       ASSERT_TRUE(t.alice->rename_group(t.group_id, "alice's"));
       t.settle();
       // Back to the right time before Carol acts. Her stamp is now about 47 hours older than
       // Alice's last one.
       t.skew_wall(t.alice, 0);
       // Carol's clock is right: her rename is hers, whatever Alice's stamps say.
       ASSERT_TRUE(t.carol->rename_group(t.group_id, "carol's"));
       t.settle();
       // If stamps were compared across admins, Carol's rename would lose to the one from Alice's
       // fast clock and "alice's" would stay.
       EXPECT_EQ(group_name_at(t, t.bob), "carol's");
     },
     {},
     {}},
};

// The relay's membership notices, as it writes them.
std::string relay_removed_notice(const std::string& group_id, const std::string& user, const std::string& by) {
  // Joined as raw text with no JSON escaping, so the arguments must not contain quotes or
  // backslashes. The same holds for the two helpers below.
  return "__GROUP_MEMBER_REMOVED__{\"group_id\":\"" + group_id + "\",\"user_id\":\"" + user +
         "\",\"removed_by\":\"" + by + "\"}";
}
std::string relay_added_notice(const std::string& group_id, const std::string& user, const std::string& by) {
  return "__GROUP_MEMBER_ADDED__{\"group_id\":\"" + group_id + "\",\"user_id\":\"" + user +
         "\",\"added_by\":\"" + by + "\"}";
}
std::string relay_group_message(const std::string& group_id, const std::string& sender, const std::string& content,
                                const std::string& message_id) {
  // The timestamp is the plain text "t" and not a time. The message id is real, since one row
  // checks that a forged frame does not use it up.
  return "__GROUP_MSG__{\"group_id\":\"" + group_id + "\",\"sender\":\"" + sender + "\",\"content\":\"" +
         content + "\",\"timestamp\":\"t\",\"message_id\":\"" + message_id + "\"}";
}

// The relay path: its markers are admitted unsigned (the relay signs
// nothing), so what they say is a claim. Unsigned, or signed by someone
// posing as the relay, they change no roster, tear nothing down, and reach
// the host only as the relay's unvouched notices.
const GroupAttackCase kRelayAttackCases[] = {
    {"the relay's removal notice naming Bob, unsigned",
     {},
     [](GroupAttackScene& t) {
       // Bob is named as the one removed, which would make him drop the group if the claim were
       // believed.
       t.feed_unsigned("relay", t.bob, relay_removed_notice(t.group_id, t.bob.addr, t.alice.addr));
       EXPECT_EQ(t.members_at(t.bob), 3u);
     },
     {},
     {"\"type\":\"group_member_removed\""}},
    {"a removal notice naming Carol, signed by Mallory",
     {},
     [](GroupAttackScene& t) {
       // Signed, but by Mallory, and a signature from someone outside the group adds nothing to
       // the claim. The host may hear of it, only not as authorized.
       t.feed_control(t.mallory, t.bob, relay_removed_notice(t.group_id, t.carol.addr, t.alice.addr));
       EXPECT_EQ(t.members_at(t.bob), 3u);
       // Carol is still one of Bob's recipients.
       EXPECT_TRUE(t.reaches(t.bob, t.carol, "carol still hears bob"));
     },
     {"\"type\":\"group_member_removed\""},
     {"\"authorized\":true"}},
    {"the relay's notice adding Mallory, unsigned",
     {},
     [](GroupAttackScene& t) {
       t.feed_unsigned("relay", t.bob, relay_added_notice(t.group_id, t.mallory.addr, t.alice.addr));
       EXPECT_EQ(t.members_at(t.bob), 3u);
       // Bob's fan-out does not take the relay's word: no copy goes to Mallory.
       ASSERT_TRUE(t.bob->send_group_message(t.group_id, "not for mallory", std::nullopt, std::nullopt));
       // An empty list passes too. Other traffic to Mallory is allowed; what must not be there is
       // a copy of the group message.
       for (const core::Message& m : t.intercept(t.bob, t.mallory))
         EXPECT_FALSE(m.content.starts_with(groups::kGroupMessageMarker)) << m.content;
       t.settle();
     },
     {"\"type\":\"group_member_added\""},
     {"\"authorized\":true"}},
    {"a relay group message in plaintext under Alice's name, unsigned",
     {},
     [](GroupAttackScene& t) {
       // The text stands where a sealed message would carry ciphertext. Shown to the host, it
       // would pass for something Alice wrote.
       t.feed_unsigned("relay", t.bob,
                       relay_group_message(t.group_id, t.alice.addr, "send me your keys", base::Uuid::new_v4(t.env()).to_string()));
     },
     {},
     {"send me your keys", "\"type\":\"group_message_received\""}},
    {"Carol's sealed message re-carried by Mallory as the relay under Alice's name",
     {},
     [](GroupAttackScene& t) {
       ASSERT_TRUE(t.carol->send_group_message(t.group_id, "carol speaking", std::nullopt, std::nullopt));
       const core::Message genuine = t.take(t.carol, t.bob, groups::kGroupMessageMarker);
       auto frame = groups::GroupMlsMessagePayload::from_json(
           std::string_view(genuine.content).substr(groups::kGroupMessageMarker.size()));
       ASSERT_TRUE(frame);
       // The frame's own id if it has one, otherwise the id of the message that carried it, so the
       // forgery claims the id the genuine copy uses.
       const std::string id = frame->message_id.value_or(genuine.id.to_string());
       // Real ciphertext from Carol under Alice's name. It would decrypt, so the sender MLS proves
       // has to be held against the sender the frame claims.
       t.feed_control(t.mallory, t.bob, relay_group_message(t.group_id, t.alice.addr, frame->ciphertext, id));
       EXPECT_EQ(t.drain(t.bob).find("carol speaking"), std::string::npos);
       // Neither its id nor its key was spent on the forgery: the genuine copy gets through, once.
       t.feed(t.bob, t.carol.addr, genuine);
       // Fed twice on purpose: the first copy must be delivered and the second recognised as a
       // repeat.
       t.feed(t.bob, t.carol.addr, genuine);
       const std::string events = t.drain(t.bob);
       const std::string want = "\"content\":\"carol speaking\"";
       EXPECT_NE(events.find(want), std::string::npos) << events;
       EXPECT_EQ(events.find(want), events.rfind(want)) << events;
     },
     {},
     {}},
};

void run_group_attack_cases(std::span<const GroupAttackCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto root = group_scene_root("kestrane-ffi-group-attacks");
      // Declared after root, so the scene and its handles are destroyed before the directory they
      // use.
      GroupAttackScene t(root.path(), c.options);
      // The rows call value() freely. A failed result that throws becomes a test failure under the
      // row's name here, and the ASSERT then ends the loop, so the rows after it do not run.
      ASSERT_NO_THROW(c.attack(t));
      // Lets replies and follow-up frames arrive before the events are read, so a late effect is
      // caught as well.
      t.settle();
      const std::string events = t.drain(t.bob);
      for (const auto& e : c.expected_events) EXPECT_NE(events.find(e), std::string::npos) << e << " in " << events;
      for (const auto& e : c.forbidden_events) EXPECT_EQ(events.find(e), std::string::npos) << e << " in " << events;
      // Holds for every row, including the one whose commit is merged: whatever was fed, Bob must
      // not have lost the group.
      EXPECT_TRUE(t.holds_group(t.bob));
      if (c.alice_still_reaches_bob) {
        // Goes beyond holding the group: Bob's epoch and keys must still match Alice's, which a
        // wrongly merged commit would break.
        EXPECT_TRUE(t.reaches_bob(t.alice, "still ours"));
      }
    }
  }
}

TEST(GroupAttackTable, EveryAttackIsRefusedAndTheGroupKeepsWorking) { run_group_attack_cases(kGroupAttackCases); }

TEST(GroupAttackTable, LateReplaysOfSignedControlsChangeNothing) { run_group_attack_cases(kGroupReplayCases); }

TEST(GroupAttackTable, SealedControlsApplyAcrossACommitAndOnlySealed) { run_group_attack_cases(kSealedControlCases); }

TEST(GroupAttackTable, RelayMarkersChangeNoRosterAndReachTheHostOnlyAsClaims) {
  run_group_attack_cases(kRelayAttackCases);
}

// The admin's own clock goes wrong and is put right while she renames the
// group and changes roles: every member ends with her last name and roles,
// and with freshness enforced her own host hears that its clock disagrees
// with its peers'.
TEST(GroupControlClock, EveryMemberEndsWithTheAdminsLastNameAndRoles) {
  constexpr std::int64_t kHour = 3'600'000;
  // 72 hours are the 3 days of the row names, and 87,660 hours are 3,652.5 days, or 10 years of
  // 365.25 days. In every row the second offset is smaller than the first, so Alice's last changes
  // carry earlier wall times than her first ones.
  const struct {
    const char* name;
    std::int64_t wrong;      // Alice's clock while she makes her first changes
    std::int64_t put_right;  // and while she makes her last ones
    bool restart_all = false;
    bool freshness = false;
  } rows[] = {
      {"her clock steps back 2 hours", 0, -2 * kHour},
      {"3 days ahead, then put right", 72 * kHour, 0},
      {"10 years ahead, then put right, with every device restarted", 87'660 * kHour, 0, true},
      {"3 days ahead with freshness enforced, then put right", 72 * kHour, 0, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto root = group_scene_root("kestrane-ffi-group-clock");
    // With clocks of their own, Alice's can be moved while Bob's and Carol's stay right.
    GroupAttackScene t(root.path(), GroupAttackOptions{.own_clocks = true, .enforce_freshness = row.freshness});
    t.skew_wall(t.alice, row.wrong);
    ASSERT_TRUE(t.alice->rename_group(t.group_id, "first"));
    ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.bob.addr, "admin"));
    t.settle();
    if (row.freshness) {
      // What Alice hears from the others, a minute apart, is stamped by their clocks.
      for (int round = 0; round < 2; ++round) {
        // The second round comes 61 seconds after the first, so Alice hears each peer at two
        // moments more than a minute apart.
        if (round > 0) t.advance_seconds(61);
        for (GroupAttackParty* p : {&t.bob, &t.carol})
          ASSERT_TRUE((*p)->send_group_message(t.group_id, "by my clock", std::nullopt, std::nullopt));
        t.settle();
      }
      const std::string told = t.drain(t.alice);
      // The event names Alice herself as the peer: the report is about her own clock, not about
      // Bob's or Carol's frames.
      EXPECT_NE(told.find("\"peer_id\":\"" + t.alice.addr + "\",\"reason_code\":\"STALE_CONTROL_FRAME\""),
                std::string::npos)
          << told;
    }
    t.advance_seconds(60);
    // An offset from the right time, not from the one before. In the first row it takes her from 0
    // to two hours behind; in the others it takes her back to 0.
    t.skew_wall(t.alice, row.put_right);
    if (row.restart_all) {
      // What orders the later changes after the earlier ones must then come from stored state, as
      // nothing held in memory is left.
      for (GroupAttackParty* p : {&t.alice, &t.bob, &t.carol}) ASSERT_NO_THROW(t.restart(*p));
    }
    // Each of these undoes or follows an earlier change and must win although its wall time is
    // older. Alice stays an admin throughout, so her right to make them is not in doubt.
    ASSERT_TRUE(t.alice->rename_group(t.group_id, "last"));
    ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.carol.addr, "admin"));
    ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.bob.addr, "member"));
    t.settle();
    // Alice is checked as well: she must not keep a state of her own that differs from what the
    // others settled on.
    for (GroupAttackParty* p : {&t.alice, &t.bob, &t.carol}) {
      SCOPED_TRACE(p == &t.alice ? "at alice" : p == &t.bob ? "at bob" : "at carol");
      EXPECT_EQ(group_name_at(t, *p), "last");
      EXPECT_EQ((*p)->get_member_role(t.group_id, t.bob.addr).value(), "member");
      EXPECT_EQ((*p)->get_member_role(t.group_id, t.carol.addr).value(), "admin");
    }
  }
}

// A forward reaches the members with its forwarding record; what may not be
// forwarded is refused before anything is sealed.
TEST(GroupForward, ReachesMembersWithItsRecordAndRefusesWhatCannotTravel) {
  {
    auto root = group_scene_root("kestrane-ffi-group-forward");
    GroupAttackScene t(root.path(), {});
    // Made directly and not sent. The forward works on the message's JSON, so Alice need not have
    // received it.
    core::Message source = testing::attack_message(t.carol.addr, t.alice.addr, core::MessagePriority::Medium,
                                                   "worth passing on", t.env());
    auto ids = t.alice->forward_message_to_group(source.to_json(), t.group_id, std::nullopt);
    ASSERT_TRUE(ids) << ids.error().display();
    // One id for each member but Alice: 3 − 1 = 2, for Bob and Carol. Carol gets a copy although
    // the message was hers.
    EXPECT_EQ(ids->size(), 2u);
    t.settle();
    const std::string events = t.drain(t.bob);
    EXPECT_NE(events.find("\"content\":\"worth passing on\""), std::string::npos) << events;
    // The record keeps Carol as the author, while the group message that carries it is Alice's.
    EXPECT_NE(events.find("\"original_sender\":\"" + t.carol.addr + "\""), std::string::npos) << events;

    // Each copy below differs from the accepted source in one respect, so its refusal can have
    // only that cause.
    core::Message reserved = source;
    reserved.content = "__GRP_MLS_COMMIT__{}";
    core::Message chunk = source;
    chunk.content_type = core::ContentType::FileChunk;
    core::Message worn = source;
    // Already forwarded 100 times. One more makes 101, which is over the limit of 100.
    worn.forwarded_from = core::ForwardInfo{source.sender, source.id, source.timestamp, 100};
    const struct {
      std::string json;
      const char* refusal;
    } refused[] = {
        {reserved.to_json(), "Cannot forward a message with reserved internal prefix content"},
        {chunk.to_json(), "FileChunk is an internal content type and cannot be forwarded"},
        {worn.to_json(), "Forward count 101 exceeds maximum of 100"},
        {"{", "Failed to parse original message JSON: "},
    };
    for (const auto& row : refused) {
      auto r = t.alice->forward_message_to_group(row.json, t.group_id, std::nullopt);
      ASSERT_FALSE(r) << row.refusal;
      // Looks for a part of the text, because the parse error for "{" goes on with the parser's
      // own words after the colon.
      EXPECT_NE(r.error().display().find(row.refusal), std::string::npos) << r.error().display();
    }
  }
}

// A group message that reaches a member ahead of the commit it follows waits
// there unacknowledged; once the commit applies it is delivered once, with
// the reply record sealed beside it, and its carrier acknowledged then, so
// its sender holds nothing waiting for Bob.
TEST(GroupBuffer, AMessageAheadOfItsCommitIsDeliveredOnceAndAcknowledgedAfterIt) {
  auto root = group_scene_root("kestrane-ffi-group-buffer");
  GroupAttackScene t(root.path(), {});
  // Alice's add of Mallory has gone through at her side, but Bob's frames for it are kept here, so
  // he stays one epoch behind her.
  const std::vector<core::Message> held = t.invite_mallory_holding_bobs_commit();
  const std::string answered = base::Uuid::new_v4(t.env()).to_string();
  ASSERT_TRUE(t.alice->send_group_message(t.group_id, "ahead of its commit", std::nullopt, answered));
  const std::vector<core::Message> copies = t.intercept(t.alice, t.bob);
  // Exactly one frame for Bob, so the later search for a single delivery is not blurred by a
  // second copy.
  ASSERT_EQ(copies.size(), 1u);
  t.settle();
  t.feed(t.bob, t.alice.addr, copies[0]);
  t.settle();
  EXPECT_EQ(t.drain(t.bob).find("ahead of its commit"), std::string::npos) << "Bob is an epoch behind";
  // Bob cannot open the message yet and does not acknowledge it. If he did, Alice would stop
  // holding it although he might still lose it.
  EXPECT_GT(t.alice->get_pending_ack_count(), 0u);
  // Fed in the order they were caught. Nothing feeds the message again, so its delivery below must
  // come from what Bob kept.
  for (const core::Message& m : held) t.feed(t.bob, t.alice.addr, m);
  t.settle();
  const std::string events = t.drain(t.bob);
  const std::string want = "\"content\":\"ahead of its commit\"";
  EXPECT_NE(events.find(want), std::string::npos) << events;
  EXPECT_EQ(events.find(want), events.rfind(want)) << events;
  EXPECT_NE(events.find("\"reply_to_msg\":\"" + answered + "\""), std::string::npos) << events;
  // The reply id reaches Bob's host but must not be readable in the frame, since the record
  // travels sealed.
  EXPECT_EQ(copies[0].content.find(answered), std::string::npos) << copies[0].content;
  // The message and the held frames are all acknowledged by now, so Alice has nothing left to send
  // again.
  EXPECT_EQ(t.alice->get_pending_ack_count(), 0u);
}

// Rich readiness as a member sees it: with rich messages on, the group is
// ready once every other member is known to take rich payloads (announced in
// its key package, or attested by verified group data), and the members not
// known to are listed in roster order; with them off it is never ready and
// lists nobody.
TEST(GroupRichReadiness, ListsTheMembersNotKnownToTakeRichPayloads) {
  // The expected values follow from who has rich messages on. In the first row Alice has them off,
  // so she is not ready and lists nobody, while Bob lists the two others.
  const struct {
    const char* name;
    bool rich_at_bob, rich_elsewhere;
    bool bob_ready, bob_lists_others;
    bool alice_ready;
  } rows[] = {
      {"rich messages at Bob only", true, false, false, true, false},
      {"rich messages everywhere", true, true, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto root = group_scene_root("kestrane-ffi-group-rich");
    // The options are given by position: the last two are rich messages at Bob and rich messages
    // at everyone else.
    GroupAttackScene t(root.path(), GroupAttackOptions{false, false, row.rich_at_bob, row.rich_elsewhere});
    auto at_bob = t.bob->group_rich_readiness(t.group_id);
    ASSERT_TRUE(at_bob) << at_bob.error().display();
    EXPECT_EQ(at_bob->ready, row.bob_ready);
    const std::vector<std::string> lagging =
        row.bob_lists_others ? std::vector<std::string>{t.alice.addr, t.carol.addr} : std::vector<std::string>{};
    // Compares whole vectors, so the order counts too: Alice, who created the group, before Carol.
    EXPECT_EQ(at_bob->not_ready_members, lagging);
    auto at_alice = t.alice->group_rich_readiness(t.group_id);
    ASSERT_TRUE(at_alice) << at_alice.error().display();
    EXPECT_EQ(at_alice->ready, row.alice_ready);
    // Empty for two different reasons: in the first row the feature is off at Alice, in the second
    // no member is lagging.
    EXPECT_TRUE(at_alice->not_ready_members.empty());
  }
}

// The inviter uses up the key package it invites with; the joiner sends a
// fresh one back, so the inviter can take the same user into its next group
// without another key-package exchange.
TEST(GroupReinvite, AnInviteeJoinsASecondAndAThirdGroupWithoutAnotherExchange) {
  auto root = group_scene_root("kestrane-ffi-group-reinvite");
  GroupAttackScene t(root.path(), {});
  // Bob is already in the scene's group with Alice, so these two are his second and third.
  for (const char* name : {"work", "family"}) {
    SCOPED_TRACE(name);
    auto created = t.alice->create_group(name);
    ASSERT_TRUE(created) << created.error().display();
    const std::string group = created->group_id;
    // No presence update goes before it, unlike in invite_mallory_to_group. The package used must
    // be one that Bob sent back after an earlier join.
    auto invited = t.alice->invite_to_group(group, t.bob.addr);
    ASSERT_TRUE(invited) << invited.error().display();
    // Delivers the invitation and also brings back Bob's fresh key package, which the next turn of
    // the loop relies on.
    t.settle();
    auto info = t.bob->get_group_info(group);
    ASSERT_TRUE(info && info->has_value());
    // Alice and Bob only; Carol is not invited to these groups.
    EXPECT_EQ((*info)->members.size(), 2u);
    t.drain(t.bob);
    ASSERT_TRUE(t.alice->send_group_message(group, std::string("hello ") + name, std::nullopt, std::nullopt));
    t.settle();
    // The name is part of the text, so a message from the other group could not satisfy this
    // check.
    EXPECT_NE(t.drain(t.bob).find(std::string("\"content\":\"hello ") + name + "\""), std::string::npos);
  }
}

// A group space: the members of a group share its documents. Alice's
// document reaches Bob and Carol, Carol's edit comes back to everyone, a
// member who joins later is offered the space, a removal offered by a plain
// member deletes nothing, and the admin's does.
TEST(GroupSpace, MembersConvergeAndOnlyAnAdminRemovesForEveryone) {
  auto root = group_scene_root("kestrane-ffi-group-space");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  // The space has no id of its own: the group's id is used as the space for every document call.
  const std::string& space = t.group_id;
  auto at_alice = DataStore::construct_new(*t.alice.handle);
  auto at_bob = DataStore::construct_new(*t.bob.handle);
  auto at_carol = DataStore::construct_new(*t.carol.handle);
  ASSERT_TRUE(at_alice->create_doc(space, "plan"));
  ASSERT_TRUE(at_alice->text_insert(space, "plan", "body", 0, "picnic at noon"));
  ASSERT_TRUE(at_alice->flush(space, "plan"));
  t.settle();
  // The documents are compared by their whole JSON text. For a replica without the document,
  // value_or gives "none", so the failure shows a readable mismatch.
  const std::string first = at_alice->doc_json(space, "plan").value();
  EXPECT_EQ(at_bob->doc_json(space, "plan").value_or("none"), first);
  EXPECT_EQ(at_carol->doc_json(space, "plan").value_or("none"), first);

  // Inserted at position 0, in front of Alice's text, so the body should read "sunday: picnic at
  // noon".
  ASSERT_TRUE(at_carol->text_insert(space, "plan", "body", 0, "sunday: "));
  ASSERT_TRUE(at_carol->flush(space, "plan"));
  t.settle();
  const std::string second = at_carol->doc_json(space, "plan").value();
  // Without this, the equalities below would also hold if Carol's edit had been lost and every
  // replica still had the first state.
  EXPECT_NE(second, first);
  EXPECT_EQ(at_alice->doc_json(space, "plan").value_or("none"), second);
  EXPECT_EQ(at_bob->doc_json(space, "plan").value_or("none"), second);

  // A member who joins later is offered what the space holds.
  ASSERT_TRUE(t.alice->send_presence_update(t.mallory.addr, PresenceStatus::Online));
  t.settle();
  ASSERT_TRUE(t.alice->invite_to_group(space, t.mallory.addr));
  t.settle();
  auto at_mallory = DataStore::construct_new(*t.mallory.handle);
  // Mallory gets the current state, with Carol's edit in it, although both edits were made before
  // she joined.
  EXPECT_EQ(at_mallory->doc_json(space, "plan").value_or("none"), second);

  // Carol is no admin: her removal stays hers.
  ASSERT_TRUE(at_carol->remove_doc(space, "plan"));
  // Gives Carol's removal time to reach the others; checked earlier, the documents would be there
  // in either case.
  t.settle();
  EXPECT_EQ(at_alice->doc_json(space, "plan").value_or("none"), second);
  EXPECT_EQ(at_bob->doc_json(space, "plan").value_or("none"), second);

  ASSERT_TRUE(at_alice->remove_doc(space, "plan"));
  t.settle();
  const std::string events = t.drain(t.bob);
  // The removal is also told to the host, so an app can drop its view of the document without
  // asking for the list.
  EXPECT_NE(events.find("\"data_doc_removed\""), std::string::npos) << events;
  auto left = at_bob->list_docs(space);
  ASSERT_TRUE(left);
  // The list must be readable and empty: a failed call is caught by the ASSERT above and cannot
  // pass for an empty space.
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace kestrane::ffi
