/*
 * Checks how the set of carriers decides the largest group content.
 */
#include "groups/context_group_port.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/frame_codec.h"

namespace kestrane::groups {
namespace {

TEST(GroupContentLimit, ANostrOnlyLinkCarriesLessThanAnyOther) {
  using T = core::TransportType;
  // An empty set gets the full frame limit, and adding Ble to Nostr lifts the lower cap again.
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

}  // namespace
}  // namespace kestrane::groups
