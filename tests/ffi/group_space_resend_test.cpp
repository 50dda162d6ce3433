// Group-space frames whose copies cross a commit, over real handles: a copy
// sealed at an epoch its receiver has left never opens there, so once the
// sender stands at the new epoch the frame goes again sealed at it, to the
// members it was for that are still in the group, and nothing waits for the
// old copies. After a restart a directed frame the replication gate holds
// back goes once it may; a frame every copy of which was taken goes nowhere
// again. (The frames here carry plain text, which a receiver shows its host
// as a group message: that tells who read one.)

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "group_scene.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/group_space_ports.h"

namespace kestrane::ffi {
namespace {

constexpr const char* kSealedAgain = "Sealing a group-space frame again at the epoch the group moved to";

class GroupSpaceResendTest : public ::testing::Test {
 protected:
  // `from` seals `text` as a replication frame of the group, to `target` or
  // to every other member; its copies stay on the link.
  static void replicate(GroupAttackScene& t, GroupAttackParty& from, const std::optional<std::string>& target,
                        const std::string& text) {
    auto inner = from->lock_inner_recovering();
    protocol::GroupSpaces* spaces = inner->owners().context.ports().group_spaces();
    ASSERT_NE(spaces, nullptr);
    auto sent = spaces->send_replication_frame(t.group_id, target, text);
    ASSERT_TRUE(sent) << sent.error().display();
  }
  // How often the party's host was told of a group message with `text` since it was last drained.
  static std::size_t told(GroupAttackScene& t, GroupAttackParty& p, const std::string& text) {
    return content_count(t.drain(p), text);
  }
  // Alice's frames to Bob taken off the link, the rest delivered: what she
  // sent for `change` reaches Bob only when the test feeds it.
  static std::vector<core::Message> hold_for_bob(GroupAttackScene& t) {
    std::vector<core::Message> held = t.intercept(t.alice, t.bob);
    t.settle();
    return held;
  }
  static void feed_bob(GroupAttackScene& t, const std::vector<core::Message>& held) {
    for (const core::Message& m : held) t.feed(t.bob, t.alice.addr, m);
    t.settle();
  }

  base::log::CaptureSink logs_;
};

// Bob's frame to Alice and Carol leaves while Alice's commit is on its way
// to him: neither can open it. Once Bob takes the commit it goes again,
// sealed at the new epoch, to the two it was for (not to the member the
// commit added), and Bob awaits nothing. Where the commit removed Carol, it
// goes to Alice alone.
TEST_F(GroupSpaceResendTest, AFrameThatCrossedACommitGoesAgainAtTheNewEpoch) {
  struct Case {
    const char* name;
    bool remove_carol;
  };
  for (const Case& c : {Case{"a member added", false}, Case{"a member removed", true}}) {
    SCOPED_TRACE(c.name);
    auto root = group_scene_root("kestrane-ffi-group-space-resend");
    GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
    const std::uint64_t before = t.epoch_of(t.bob);
    std::vector<core::Message> held;
    if (c.remove_carol) {
      ASSERT_TRUE(t.alice->remove_from_group(t.group_id, t.carol.addr));
      held = hold_for_bob(t);
    } else {
      held = t.invite_mallory_holding_bobs_commit();
    }
    ASSERT_FALSE(held.empty());
    replicate(t, t.bob, std::nullopt, "crossing");
    t.settle();
    EXPECT_EQ(told(t, t.alice, "crossing"), 0u) << "sealed at an epoch Alice left";
    EXPECT_EQ(told(t, t.carol, "crossing"), 0u);
    ASSERT_GT(t.bob->get_pending_ack_count(), 0u);
    logs_.clear();
    feed_bob(t, held);
    EXPECT_EQ(t.epoch_of(t.bob), before + 1);
    EXPECT_EQ(logs_.with_message(kSealedAgain).size(), 1u);
    EXPECT_EQ(told(t, t.alice, "crossing"), 1u);
    EXPECT_EQ(told(t, t.carol, "crossing"), c.remove_carol ? 0u : 1u);
    EXPECT_EQ(told(t, t.mallory, "crossing"), 0u);
    EXPECT_EQ(t.bob->get_pending_ack_count(), c.remove_carol ? 1u : 0u)
        << "only the copy to the member removed is left to its retries";
  }
}

// After a restart nothing counted the group's directed frames, so a
// directed one may only go to the whole roster, which the gate holds back
// while the data layer is off. Bob's frame to Alice alone, sealed before
// the commit he takes after restarting, is then owed rather than re-sent
// unchanged; it goes once an ordinary message has started the count again.
TEST_F(GroupSpaceResendTest, ADirectedFrameHeldBackAfterARestartGoesOnceItMay) {
  auto root = group_scene_root("kestrane-ffi-group-space-owed");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, false});
  // An ordinary message starts the count, so the directed frame goes as it is.
  ASSERT_TRUE(t.reaches(t.bob, t.alice, "counted"));
  const std::vector<core::Message> held = t.invite_mallory_holding_bobs_commit();
  replicate(t, t.bob, t.alice.addr, "owed");
  t.settle();
  EXPECT_EQ(told(t, t.alice, "owed"), 0u);
  t.restart(t.bob);
  feed_bob(t, held);
  EXPECT_EQ(told(t, t.alice, "owed"), 0u);
  EXPECT_EQ(t.bob->get_pending_ack_count(), 0u) << "the old copy went";
  ASSERT_TRUE(t.reaches(t.bob, t.alice, "count again"));
  ASSERT_TRUE(t.bob->process());
  t.settle();
  EXPECT_EQ(told(t, t.alice, "owed"), 1u);
  EXPECT_EQ(told(t, t.carol, "owed"), 0u);
  EXPECT_EQ(t.bob->get_pending_ack_count(), 0u);
}

// A frame every member took is forgotten: the next commit sends it nowhere.
TEST_F(GroupSpaceResendTest, AFrameEveryMemberTookIsNotSentAgain) {
  auto root = group_scene_root("kestrane-ffi-group-space-taken");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  replicate(t, t.bob, std::nullopt, "taken");
  t.settle();
  EXPECT_EQ(told(t, t.alice, "taken"), 1u);
  EXPECT_EQ(told(t, t.carol, "taken"), 1u);
  ASSERT_TRUE(t.bob->process());
  logs_.clear();
  ASSERT_TRUE(t.alice->send_presence_update(t.mallory.addr, PresenceStatus::Online));
  t.settle();
  ASSERT_TRUE(t.alice->invite_to_group(t.group_id, t.mallory.addr));
  t.settle();
  ASSERT_TRUE(t.bob->process());
  t.settle();
  EXPECT_EQ(logs_.with_message(kSealedAgain).size(), 0u);
  EXPECT_EQ(told(t, t.alice, "taken"), 0u);
  EXPECT_EQ(told(t, t.mallory, "taken"), 0u);
}

}  // namespace
}  // namespace kestrane::ffi
