// Group spaces at the data layer, over a real core's context with a
// stand-in for groups: a group is offered only once every member's data
// capability is known, the members that are not known are sent our key
// package, and a member seen again is offered the spaces it shares with us.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "group_space_fixture.h"

namespace kestrane::data_sync {
namespace {

using testing::GroupSpaceSyncTest;
using testing::kGroupSpaceSyncGroup;

TEST_F(GroupSpaceSyncTest, MembersOfUnknownCapabilityAreProbedAndHoldTheGroupClosed) {
  sessions_->capable = {"bob"};
  module_->group_member_joined(kGroupSpaceSyncGroup, "bob", "member_added", ctx());
  EXPECT_TRUE(groups_->frames.empty());
  ASSERT_EQ(sessions_->probed.size(), 1u);
  EXPECT_EQ(sessions_->probed[0], std::vector<std::string>{"carol"});
  EXPECT_EQ(logged("Group replication is held closed by members of unknown capability; probing"), 1u);

  // Carol's key package came back announcing data sync: Bob gets the offer.
  sessions_->capable.insert("carol");
  module_->group_member_joined(kGroupSpaceSyncGroup, "bob", "member_added", ctx());
  ASSERT_EQ(groups_->frames.size(), 1u);
  EXPECT_EQ(groups_->frames[0].member, std::optional<std::string>("bob"));
  EXPECT_EQ(sessions_->probed.size(), 1u);
}

TEST_F(GroupSpaceSyncTest, AMemberSeenAgainIsOfferedTheSpacesItShares) {
  sessions_->capable = {"bob", "carol"};
  module_->peer_edge(protocol::PeerEdge::Discovered, "carol", ctx());
  ASSERT_EQ(groups_->frames.size(), 1u);
  EXPECT_EQ(groups_->frames[0].member, std::optional<std::string>("carol"));
  // Seen again at once: the throttle holds the second offer back.
  module_->peer_edge(protocol::PeerEdge::Discovered, "carol", ctx());
  EXPECT_EQ(groups_->frames.size(), 1u);
  // A neighbour in no group of ours is offered no group space.
  module_->peer_edge(protocol::PeerEdge::Discovered, "dave", ctx());
  EXPECT_EQ(groups_->frames.size(), 1u);
  EXPECT_TRUE(sessions_->probed.empty());
}

}  // namespace
}  // namespace kestrane::data_sync
