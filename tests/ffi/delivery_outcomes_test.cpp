// The outcomes a host hears of, over real handles: a delivery or failure
// only for a message whose id a call handed it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "group_scene.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/group_space_ports.h"

namespace kestrane::ffi {
namespace {

std::size_t outcome_count(const std::string& events, const std::string& type) {
  std::size_t n = 0;
  for (std::size_t at = events.find("\"type\":\"" + type + "\""); at != std::string::npos;
       at = events.find("\"type\":\"" + type + "\"", at + 1))
    ++n;
  return n;
}

// A group space's replication frames are the library's own: their copies
// are acknowledged by every member, and the sender's host hears nothing of
// it; the host's own group message is delivered to each member as before.
TEST(DeliveryOutcomes, AGroupSpacesReplicationCopiesRaiseNoDelivery) {
  auto root = group_scene_root("kestrane-ffi-delivery-outcomes");
  GroupAttackScene t(root.path(), GroupAttackOptions{false, true});
  t.drain(t.alice);
  {
    auto inner = t.alice->lock_inner_recovering();
    protocol::GroupSpaces* spaces = inner->owners().context.ports().group_spaces();
    ASSERT_NE(spaces, nullptr);
    ASSERT_TRUE(spaces->send_replication_frame(t.group_id, std::nullopt, "replicated"));
  }
  t.settle();
  const std::string quiet = t.drain(t.alice);
  EXPECT_EQ(outcome_count(quiet, "message_delivered"), 0u) << quiet;
  EXPECT_TRUE(t.drain(t.bob).find("replicated") != std::string::npos);

  auto ids = t.alice->send_group_message(t.group_id, "hello", std::nullopt, std::nullopt);
  ASSERT_TRUE(ids);
  t.settle();
  const std::string told = t.drain(t.alice);
  EXPECT_EQ(outcome_count(told, "message_delivered"), ids->size()) << told;
}

}  // namespace
}  // namespace kestrane::ffi
