// A group's life at each member's host: what a member seen again after a
// restart is offered, the events a join, a leave and a removal raise, and
// what a removal takes away beside the MLS state.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrane::ffi
