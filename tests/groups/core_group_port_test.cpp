/*
 * Checks the content limit first as a function of a carrier list, then through a port built on a
 * test kit. The port test adds the links that are up, marks which peers have a direct mesh link,
 * and asks for the limit per recipient.
 */
#include "groups/core_group_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "groups/groups_views.h"
#include "protocol/owner_kit.h"
#include "transport/frame_codec.h"

namespace kestrane::groups {
namespace {

// The lower limit applies only when Nostr is the sole carrier; an empty list gets the full one.
TEST(GroupContentLimit, ANostrOnlyLinkCarriesLessThanAnyOther) {
  using T = core::TransportType;
  const struct {
    std::vector<T> carriers;
    std::size_t limit;
  } cases[] = {
      {{}, transport::kMaxInboundFrameBytes},
      {{T::Nostr}, kGroupNostrContentBytes},
      {{T::Nostr, T::Ble}, transport::kMaxInboundFrameBytes},
      {{T::Internet}, transport::kMaxInboundFrameBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(group_content_limit(c.carriers), c.limit) << c.carriers.size();
}

// A Welcome is sized by what reaches its invitee: a mesh link connected to
// others only carries nothing for it.
TEST(CoreGroupPort, TheWelcomeLimitIsTheInviteesCarriers) {
  using T = core::TransportType;
  const struct {
    const char* name;
    std::vector<T> up;
    bool invitee_on_mesh;
    std::size_t limit;
  } cases[] = {
      {"BLE up for others, the invitee over Nostr", {T::Ble, T::Nostr}, false, kGroupNostrContentBytes},
      {"Wi-Fi Direct up for others, the invitee over Nostr", {T::WifiDirect, T::Nostr}, false, kGroupNostrContentBytes},
      {"the invitee linked over BLE as well", {T::Ble, T::Nostr}, true, transport::kMaxInboundFrameBytes},
      {"the Internet relay up as well", {T::Ble, T::Nostr, T::Internet}, false, transport::kMaxInboundFrameBytes},
      {"nothing reaches it yet", {T::Ble}, false, transport::kMaxInboundFrameBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::testing::OwnerKit kit;
    for (T kind : c.up) kit.parts.transports.add_transport(kind, std::make_shared<protocol::testing::FakeTransportLink>());
    protocol::testing::FakeTransportSender& sender = *kit.factory.transports;
    // Each row must list its mesh carrier first, because the direct links below are made over it.
    const T mesh = c.up.front();
    // The other peer is linked in every row, so its limit stays at the full frame size even where
    // the invitee drops to the Nostr one.
    sender.direct_links["other"] = mesh;
    if (c.invitee_on_mesh) sender.direct_links["invitee"] = mesh;
    CoreGroupPort port(GroupsViews::from(kit.parts.context));
    EXPECT_EQ(port.max_content_bytes("invitee"), c.limit);
    EXPECT_EQ(port.max_content_bytes("other"), transport::kMaxInboundFrameBytes);
  }
}

}  // namespace
}  // namespace kestrane::groups
