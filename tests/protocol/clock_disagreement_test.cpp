#include "protocol/clock_disagreement.h"

#include <gtest/gtest.h>

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kWindow = 172'800'000;
using Direction = ClockDisagreement::Direction;

// One peer off is that peer's business; two off the same way are this
// device's clock; a peer whose latest stamp agrees again no longer counts.
TEST(ClockDisagreement, TwoPeersOffTheSameWayMeanThisDevicesClock) {
  ClockDisagreement clock;
  EXPECT_EQ(clock.observe("bob", kWindow + 1, kWindow), std::nullopt);
  EXPECT_EQ(clock.observe("bob", kWindow + 5, kWindow), std::nullopt) << "the same peer again";
  EXPECT_EQ(clock.observe("carol", -kWindow - 1, kWindow), std::nullopt) << "off the other way";
  EXPECT_EQ(clock.observe("dave", kWindow, kWindow), std::nullopt) << "at the window's edge it agrees";
  EXPECT_EQ(clock.observe("erin", 3 * kWindow, kWindow), Direction::Ahead);
  EXPECT_EQ(clock.observe("bob", 0, kWindow), std::nullopt) << "Bob's clock and ours agree now";
  EXPECT_EQ(clock.observe("frank", -2 * kWindow, kWindow), Direction::Behind);
}

}  // namespace
}  // namespace kestrane::protocol
