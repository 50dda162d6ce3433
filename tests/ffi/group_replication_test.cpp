// Directed replication frames over three real handles: a frame meant for one
// member reaches that member alone while the group's budget lasts; once it
// is spent (or before anything counted it) the frame goes to the whole
// roster, and the members it skipped still read it, their view of the
// sender's ratchet within reach. With the data layer off nothing may be
// promoted, so a spent budget withholds the frame.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "group_scene.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/group_space_ports.h"
#include "testing/scratch_dir.h"

namespace kestrane::ffi {
namespace {

class GroupReplicationTest : public ::testing::Test {
 protected:
  // Alice seals `text` as a replication frame, then every frame is routed.
  void replicate(GroupAttackScene& t, const std::optional<std::string>& target, const std::string& text) {
    {
      auto inner = t.alice->lock_inner_recovering();
      protocol::GroupSpaces* spaces = inner->owners().context.ports().group_spaces();
      ASSERT_NE(spaces, nullptr);
      auto sent = spaces->send_replication_frame(t.group_id, target, text);
      ASSERT_TRUE(sent) << sent.error().display();
    }
    t.settle();
  }
  // Whether the party's host was told of a group message with that text.
  static bool told(GroupAttackScene& t, GroupAttackParty& p, const std::string& text) {
    return t.drain(p).find("\"content\":\"" + text + "\"") != std::string::npos;
  }
  void expect_reached(GroupAttackScene& t, const std::string& text, bool bob, bool carol) {
    EXPECT_EQ(told(t, t.bob, text), bob) << text;
    EXPECT_EQ(told(t, t.carol, text), carol) << text;
  }

  base::log::CaptureSink logs_;
};

TEST_F(GroupReplicationTest, DirectedFramesReachTheirTargetUntilTheBudgetIsSpent) {
  auto root = group_scene_root("kestrane-ffi-group-replication");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  const char* kPromoted = "Promoting a directed replication frame to the whole roster to keep every member's sender "
                          "ratchet within reach";
  // An ordinary group message starts the count again (the offers made as
  // the members joined were directed frames).
  ASSERT_TRUE(t.alice->send_group_message(t.group_id, "hello", std::nullopt, std::nullopt));
  t.settle();
  expect_reached(t, "hello", true, true);

  // 256 directed frames at one epoch go to Bob alone (taken off the link
  // unread, which keeps the test quick); the next one is promoted, and both
  // copies open though they are 256 generations past what was read.
  logs_.clear();
  std::size_t to_bob = 0, to_carol = 0;
  for (int n = 0; n < 256; ++n) {
    auto inner = t.alice->lock_inner_recovering();
    protocol::GroupSpaces* spaces = inner->owners().context.ports().group_spaces();
    ASSERT_TRUE(spaces->send_replication_frame(t.group_id, t.bob.addr, "skipped"));
  }
  while (auto frame = t.alice->internet_get_next_message()) {
    t.alice->internet_confirm_sent(frame->message_id);
    to_bob += frame->recipient == t.bob.addr ? 1 : 0;
    if (frame->recipient == t.carol.addr) {
      ++to_carol;
      ADD_FAILURE() << group_attack_decode(frame->data).content.substr(0, 40);
    }
  }
  EXPECT_EQ(to_bob, 256u);
  EXPECT_EQ(to_carol, 0u);
  EXPECT_EQ(logs_.with_message(kPromoted).size(), 0u);
  replicate(t, t.bob.addr, "spent");
  expect_reached(t, "spent", true, true);
  EXPECT_EQ(logs_.with_message(kPromoted).size(), 1u);

  // A promoted frame restarted the count.
  replicate(t, t.carol.addr, "after promotion");
  expect_reached(t, "after promotion", false, true);

  // A frame without a target goes to everyone; one to ourselves to nobody.
  replicate(t, std::nullopt, "everyone");
  expect_reached(t, "everyone", true, true);
  replicate(t, t.alice.addr, "to myself");
  expect_reached(t, "to myself", false, false);
}

TEST_F(GroupReplicationTest, ANewEpochRestartsTheCount) {
  auto root = group_scene_root("kestrane-ffi-group-replication-epoch");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  replicate(t, std::nullopt, "counted");
  expect_reached(t, "counted", true, true);
  const std::uint64_t before = t.epoch_of(t.alice);
  ASSERT_TRUE(t.alice->send_presence_update(t.mallory.addr, PresenceStatus::Online));
  t.settle();
  ASSERT_TRUE(t.alice->invite_to_group(t.group_id, t.mallory.addr));
  t.settle();
  ASSERT_GT(t.epoch_of(t.alice), before);
  // The count of the old epoch does not spend the new one's budget.
  replicate(t, t.bob.addr, "new epoch");
  expect_reached(t, "new epoch", true, false);
}

TEST_F(GroupReplicationTest, WithTheDataLayerOffASpentBudgetWithholdsTheFrame) {
  auto root = group_scene_root("kestrane-ffi-group-replication-off");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, false});
  const char* kWithheld = "Withholding a directed replication frame: its ratchet budget is spent and the group's "
                          "replication gate is held closed, so the promotion that would close the gap may not be sent";
  replicate(t, t.bob.addr, "withheld");
  expect_reached(t, "withheld", false, false);
  EXPECT_EQ(logs_.with_message(kWithheld).size(), 1u);
  // A budget that is not spent still lets a directed frame through.
  ASSERT_TRUE(t.alice->send_group_message(t.group_id, "hello", std::nullopt, std::nullopt));
  t.settle();
  replicate(t, t.bob.addr, "directed");
  expect_reached(t, "directed", true, false);
}

}  // namespace
}  // namespace kestrane::ffi
