// A group copy is acknowledged only once it is kept for its host: Bob's
// host, which polls, has not taken the event when his process ends, and the
// restarted handle raises it again. On the direct road and on the road of a
// copy that overtook its commit and waited for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group_scene.h"
#include "groups/group_message_payload.h"

namespace kestrane::ffi {
namespace {

TEST(GroupHandover, ACopyAcknowledgedBeforeItsHostHadItIsRaisedAgainAfterARestart) {
  for (const bool ahead_of_commit : {false, true}) {
    SCOPED_TRACE(ahead_of_commit ? "ahead of its commit" : "on its own");
    auto root = group_scene_root("kestrane-ffi-group-handover");
    GroupAttackScene t(root.path(), {});
    std::vector<core::Message> held;
    if (ahead_of_commit) held = t.invite_mallory_holding_bobs_commit();
    const std::string text = "kept for the host";
    ASSERT_TRUE(t.alice->send_group_message(t.group_id, text, std::nullopt, std::nullopt));
    const std::vector<core::Message> copies = t.intercept(t.alice, t.bob);
    ASSERT_EQ(copies.size(), 1u);
    t.settle();
    t.feed(t.bob, t.alice.addr, copies[0]);
    for (const core::Message& m : held) t.feed(t.bob, t.alice.addr, m);
    t.settle();
    ASSERT_EQ(t.alice->get_pending_ack_count(), 0u) << "Alice holds the acknowledgement";

    t.restart(t.bob);
    t.settle();
    EXPECT_EQ(content_count(t.drain(t.bob), text), 1u);

    // A resend of the copy is known as seen: answered, not raised again.
    t.feed(t.bob, t.alice.addr, copies[0]);
    t.settle();
    EXPECT_EQ(content_count(t.drain(t.bob), text), 0u);
  }
}

// The Internet relay hands a group message over once and waits for nothing:
// Bob's copy is kept for his host all the same, whether it opened at once or
// waited in the buffer for the commit it came ahead of.
TEST(GroupHandover, ACopyTheRelayHandedOverIsRaisedAgainAfterARestart) {
  for (const bool ahead_of_commit : {false, true}) {
    SCOPED_TRACE(ahead_of_commit ? "ahead of its commit" : "on its own");
    auto root = group_scene_root("kestrane-ffi-group-handover-relay");
    GroupAttackScene t(root.path(), {});
    std::vector<core::Message> held;
    if (ahead_of_commit) held = t.invite_mallory_holding_bobs_commit();
    const std::string text = "carried by the relay";
    ASSERT_TRUE(t.carol->send_group_message(t.group_id, text, std::nullopt, std::nullopt));
    t.relay_group_copy(t.carol, t.bob);
    for (const core::Message& m : held) t.feed(t.bob, t.alice.addr, m);
    t.settle();

    t.restart(t.bob);
    t.settle();
    EXPECT_EQ(content_count(t.drain(t.bob), text), 1u);
  }
}

}  // namespace
}  // namespace kestrane::ffi
