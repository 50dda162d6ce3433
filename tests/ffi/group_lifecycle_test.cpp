// A group's life at each member's host: what a member seen again after a
// restart is offered, the events a join, a leave and a removal raise, and
// what a removal takes away beside the MLS state.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ffi/data_store_object.h"
#include "group_scene.h"

namespace kestrane::ffi {
namespace {

std::size_t group_lifecycle_frames(const std::vector<core::Message>& frames, std::string_view marker) {
  std::size_t n = 0;
  for (const auto& m : frames) n += m.content.starts_with(marker) ? 1 : 0;
  return n;
}

// After a restart the roster cache is empty; a member who shows up again is
// still offered the group's space: the first sighting lists the groups once.
TEST(GroupLifecycle, AMemberSeenAgainAfterARestartIsOfferedTheGroupSpace) {
  auto root = group_scene_root("kestrane-ffi-group-restart");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  {
    auto at_alice = DataStore::construct_new(*t.alice.handle);
    ASSERT_TRUE(at_alice->create_doc(t.group_id, "plan"));
    ASSERT_TRUE(at_alice->text_insert(t.group_id, "plan", "body", 0, "picnic at noon"));
    ASSERT_TRUE(at_alice->flush(t.group_id, "plan"));
  }
  t.settle();
  ASSERT_NO_THROW(t.restart(t.alice));
  t.drain(t.alice);

  ASSERT_TRUE(t.bob->send_presence_update(t.alice.addr, PresenceStatus::Online));
  for (const core::Message& m : t.intercept(t.bob, t.alice)) t.feed(t.alice, t.bob.addr, m);
  const std::vector<core::Message> to_bob = t.intercept(t.alice, t.bob);
  EXPECT_EQ(group_lifecycle_frames(to_bob, groups::kGroupMessageMarker), 1u)
      << "the offer of the group space, sealed under the group";
  for (const core::Message& m : to_bob) t.feed(t.bob, t.alice.addr, m);
  t.settle();
  EXPECT_EQ(t.drain(t.bob).find("\"type\":\"group_message_received\""), std::string::npos);
}

// What each host hears of a leave and of a join: the members that stay see
// the leaver removed by the member elected to commit its removal (never by
// the leaver), and a joiner sees itself added by its inviter, with the
// group's name; no group is "created" on a joiner's device.
TEST(GroupLifecycle, ALeaveAndAJoinAsTheirHostsHearThem) {
  auto root = group_scene_root("kestrane-ffi-group-leave-join");
  GroupAttackScene t(root.path(), {});
  // Both who stay are admins, so whichever sorts first commits the removal.
  ASSERT_TRUE(t.alice->set_member_role(t.group_id, t.bob.addr, "admin"));
  t.settle();
  for (GroupAttackParty* p : {&t.alice, &t.bob, &t.carol}) t.drain(*p);
  ASSERT_TRUE(t.carol->leave_group(t.group_id));
  t.settle();
  const std::string& remover = std::min(t.alice.addr, t.bob.addr);
  for (GroupAttackParty* p : {&t.alice, &t.bob}) {
    SCOPED_TRACE(p->addr == t.alice.addr ? "at alice" : "at bob");
    const std::string events = t.drain(*p);
    EXPECT_NE(events.find("\"type\":\"group_member_removed\",\"group_id\":\"" + t.group_id + "\",\"user_id\":\"" +
                          t.carol.addr + "\",\"removed_by\":\"" + remover + "\""),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("\"removed_by\":\"" + t.carol.addr + "\""), std::string::npos) << events;
    EXPECT_EQ(t.members_at(*p), 2u);
  }

  ASSERT_TRUE(t.alice->send_presence_update(t.mallory.addr, PresenceStatus::Online));
  t.settle();
  t.drain(t.mallory);
  ASSERT_TRUE(t.alice->invite_to_group(t.group_id, t.mallory.addr));
  t.settle();
  const std::string joined = t.drain(t.mallory);
  EXPECT_NE(joined.find("{\"type\":\"group_member_added\",\"group_id\":\"" + t.group_id + "\",\"user_id\":\"" +
                        t.mallory.addr + "\",\"added_by\":\"" + t.alice.addr + "\",\"group_name\":\"friends\"}"),
            std::string::npos)
      << joined;
  EXPECT_EQ(joined.find("\"type\":\"group_created\""), std::string::npos) << joined;
}

}  // namespace
}  // namespace kestrane::ffi
