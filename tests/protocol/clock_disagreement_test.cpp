#include "protocol/clock_disagreement.h"

#include <gtest/gtest.h>

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kClockWindow = 172'800'000;
using ClockDirection = ClockDisagreement::Direction;

constexpr std::uint64_t kClockMinute = 60'000'000'000;

// One peer off is that peer's business; two off the same way for a minute
// are this device's clock; a peer whose latest stamp agrees again no longer
// counts, and a burst of late frames that is soon followed by fresh ones
// never does.
TEST(ClockDisagreement, TwoPeersOffTheSameWayForAMinuteMeanThisDevicesClock) {
  ClockDisagreement clock;
  EXPECT_EQ(clock.observe("bob", kClockWindow + 1, kClockWindow, 0), std::nullopt);
  EXPECT_EQ(clock.observe("carol", -kClockWindow - 1, kClockWindow, 0), std::nullopt) << "off the other way";
  EXPECT_EQ(clock.observe("dave", kClockWindow, kClockWindow, 0), std::nullopt) << "at the window's edge it agrees";
  EXPECT_EQ(clock.observe("erin", 3 * kClockWindow, kClockWindow, 0), std::nullopt) << "two off, not yet for long";
  EXPECT_EQ(clock.observe("erin", 3 * kClockWindow, kClockWindow, kClockMinute - 1), std::nullopt);
  EXPECT_EQ(clock.observe("erin", 3 * kClockWindow, kClockWindow, kClockMinute), ClockDirection::Ahead);
  EXPECT_EQ(clock.observe("bob", 0, kClockWindow, kClockMinute), std::nullopt) << "Bob's clock and ours agree now";
  EXPECT_EQ(clock.observe("erin", 3 * kClockWindow, kClockWindow, 2 * kClockMinute), std::nullopt);
  EXPECT_EQ(clock.observe("frank", -2 * kClockWindow, kClockWindow, 2 * kClockMinute), std::nullopt);
  EXPECT_EQ(clock.observe("frank", -2 * kClockWindow, kClockWindow, 3 * kClockMinute), ClockDirection::Behind) << "with Carol";
}

// Late frames of two peers, then a fresh one of each: nothing to tell.
TEST(ClockDisagreement, ABacklogOfLateFramesTellsNothing) {
  ClockDisagreement clock;
  for (std::uint64_t at = 0; at < 10; ++at)
    for (const char* peer : {"bob", "carol"}) EXPECT_EQ(clock.observe(peer, 3 * kClockWindow, kClockWindow, at), std::nullopt);
  for (const char* peer : {"bob", "carol"}) EXPECT_EQ(clock.observe(peer, 5, kClockWindow, kClockMinute), std::nullopt);
  EXPECT_EQ(clock.observe("bob", 3 * kClockWindow, kClockWindow, 2 * kClockMinute), std::nullopt);
}

}  // namespace
}  // namespace kestrane::protocol
