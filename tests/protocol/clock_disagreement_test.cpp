#include "protocol/clock_disagreement.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kClockWindow = 172'800'000;
using ClockDirection = ClockDisagreement::Direction;

constexpr std::uint64_t kClockMinute = 60'000'000'000;
constexpr std::int64_t kWallStart = 1'700'000'000'000;

// This device's clock `ns` into the test, its wall clock `step_ms` off
// where it started.
ClockDisagreement::Reading at(std::uint64_t ns, std::int64_t step_ms = 0) {
  return {kWallStart + static_cast<std::int64_t>(ns / 1'000'000) + step_ms, ns};
}

// One vouched peer off is that peer's business; two off the same way for a
// minute, and more than those that agree, are this device's clock; a peer
// whose latest stamp agrees again counts among those that agree, and a
// burst of late frames that is soon followed by fresh ones never counts.
TEST(ClockDisagreement, VouchedPeersOffTheSameWayForAMinuteMeanThisDevicesClock) {
  ClockDisagreement clock;
  EXPECT_EQ(clock.observe("bob", true, kClockWindow + 1, kClockWindow, at(0)), std::nullopt);
  EXPECT_EQ(clock.observe("carol", true, -kClockWindow - 1, kClockWindow, at(0)), std::nullopt) << "off the other way";
  EXPECT_EQ(clock.observe("erin", true, 3 * kClockWindow, kClockWindow, at(0)), std::nullopt) << "not yet for long";
  EXPECT_EQ(clock.observe("erin", true, 3 * kClockWindow, kClockWindow, at(kClockMinute - 1)), std::nullopt);
  EXPECT_EQ(clock.observe("erin", true, 3 * kClockWindow, kClockWindow, at(kClockMinute)), ClockDirection::Ahead)
      << "two of three";
  EXPECT_EQ(clock.verdict(at(kClockMinute)), ClockDirection::Ahead);
  EXPECT_EQ(clock.observe("dave", true, kClockWindow, kClockWindow, at(kClockMinute)), std::nullopt)
      << "at the window's edge Dave agrees, and two of four are no majority";
  EXPECT_EQ(clock.observe("frank", true, 3 * kClockWindow, kClockWindow, at(kClockMinute)), std::nullopt);
  EXPECT_EQ(clock.observe("frank", true, 3 * kClockWindow, kClockWindow, at(2 * kClockMinute)), ClockDirection::Ahead)
      << "three of five";
  EXPECT_EQ(clock.observe("bob", true, 0, kClockWindow, at(2 * kClockMinute)), std::nullopt)
      << "Bob's clock and ours agree now";
  EXPECT_EQ(clock.observe("gina", true, -2 * kClockWindow, kClockWindow, at(2 * kClockMinute)), std::nullopt);
  EXPECT_EQ(clock.observe("gina", true, -2 * kClockWindow, kClockWindow, at(3 * kClockMinute)), std::nullopt)
      << "two of six behind, Carol and Gina";
}

// Late frames of two peers, then a fresh one of each: nothing to tell.
TEST(ClockDisagreement, ABacklogOfLateFramesTellsNothing) {
  ClockDisagreement clock;
  for (std::uint64_t ns = 0; ns < 10; ++ns)
    for (const char* peer : {"bob", "carol"})
      EXPECT_EQ(clock.observe(peer, true, 3 * kClockWindow, kClockWindow, at(ns)), std::nullopt);
  for (const char* peer : {"bob", "carol"}) EXPECT_EQ(clock.observe(peer, true, 5, kClockWindow, at(kClockMinute)), std::nullopt);
  EXPECT_EQ(clock.observe("bob", true, 3 * kClockWindow, kClockWindow, at(2 * kClockMinute)), std::nullopt);
}

// Identities cost a stranger nothing: what peers nothing vouches for say of
// this device's clock is never counted, so two of them cannot raise the
// warning and a crowd of them cannot push a true one out of the table.
TEST(ClockDisagreement, StrangersNeitherRaiseNorHideIt) {
  {
    SCOPED_TRACE("two colluding strangers 3 days ahead");
    ClockDisagreement clock;
    for (std::uint64_t ns : {std::uint64_t{0}, kClockMinute, 2 * kClockMinute})
      for (const char* peer : {"mallory", "trudy"})
        EXPECT_EQ(clock.observe(peer, false, -3 * kClockWindow / 2, kClockWindow, at(ns)), std::nullopt);
    EXPECT_EQ(clock.verdict(at(2 * kClockMinute)), std::nullopt);
  }
  {
    SCOPED_TRACE("64 fresh strangers between two vouched peers' frames");
    ClockDisagreement clock;
    for (const char* peer : {"bob", "carol"}) clock.observe(peer, true, -3 * kClockWindow / 2, kClockWindow, at(0));
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(clock.observe("fresh-" + std::to_string(i), false, 0, kClockWindow, at(kClockMinute / 2)), std::nullopt);
    EXPECT_EQ(clock.observe("bob", true, -3 * kClockWindow / 2, kClockWindow, at(kClockMinute)), ClockDirection::Behind);
  }
  {
    SCOPED_TRACE("two colluding members against three honest ones");
    ClockDisagreement clock;
    for (const char* peer : {"dave", "erin", "frank"}) clock.observe(peer, true, 1'000, kClockWindow, at(0));
    for (std::uint64_t ns : {std::uint64_t{0}, kClockMinute, 2 * kClockMinute})
      for (const char* peer : {"mallory", "trudy"})
        EXPECT_EQ(clock.observe(peer, true, -3 * kClockWindow / 2, kClockWindow, at(ns)), std::nullopt);
  }
}

// Past kMaxPeers vouched peers the one heard from longest ago goes, not
// the whole table; a peer no longer vouched for (it left the group) goes.
TEST(ClockDisagreement, TheTableKeepsThePeersHeardFromLatest) {
  ClockDisagreement clock;
  for (const char* peer : {"bob", "carol"}) clock.observe(peer, true, 3 * kClockWindow, kClockWindow, at(0));
  for (std::size_t i = 0; i < ClockDisagreement::kMaxPeers; ++i)
    clock.observe("quiet-" + std::to_string(i), true, 0, kClockWindow, at(1 + i));
  for (const char* peer : {"bob", "carol"}) clock.observe(peer, true, 3 * kClockWindow, kClockWindow, at(kClockMinute));
  EXPECT_EQ(clock.verdict(at(kClockMinute)), std::nullopt) << "Bob and Carol were pushed out, and are new again";
  for (const char* peer : {"dave", "erin"}) clock.observe(peer, true, 3 * kClockWindow, kClockWindow, at(kClockMinute));
  clock.observe("bob", true, 3 * kClockWindow, kClockWindow, at(3 * kClockMinute));
  // 64 kept: Bob, Carol, Dave, Erin and the 60 quiet ones heard from last.
  EXPECT_EQ(clock.verdict(at(3 * kClockMinute)), std::nullopt) << "four of 64";

  ClockDisagreement small;
  for (const char* peer : {"bob", "carol", "dave"}) small.observe(peer, true, 3 * kClockWindow, kClockWindow, at(0));
  EXPECT_EQ(small.observe("bob", true, 3 * kClockWindow, kClockWindow, at(kClockMinute)), ClockDirection::Ahead);
  small.observe("bob", false, 3 * kClockWindow, kClockWindow, at(kClockMinute));
  small.observe("carol", false, 3 * kClockWindow, kClockWindow, at(kClockMinute));
  EXPECT_EQ(small.verdict(at(kClockMinute)), std::nullopt) << "Dave alone is left";
}

// What was seen before this device's own clock stepped tells nothing of the
// clock it reads now: once it is put right, it no longer looks off; once it
// steps away, the peers it hears from next say so.
TEST(ClockDisagreement, AStepOfThisDevicesClockStartsTheEvidenceOver) {
  constexpr std::int64_t kThreeDays = 3 * kClockWindow / 2;
  ClockDisagreement clock;
  for (const char* peer : {"bob", "carol"}) clock.observe(peer, true, kThreeDays, kClockWindow, at(0, kThreeDays));
  for (const char* peer : {"bob", "carol"})
    clock.observe(peer, true, kThreeDays, kClockWindow, at(kClockMinute, kThreeDays));
  EXPECT_EQ(clock.verdict(at(kClockMinute, kThreeDays)), ClockDirection::Ahead);
  EXPECT_EQ(clock.verdict(at(kClockMinute)), std::nullopt) << "put right";
  EXPECT_EQ(clock.verdict(at(kClockMinute, -kThreeDays)), std::nullopt) << "stepped back past it";
  for (const char* peer : {"bob", "carol"})
    clock.observe(peer, true, -kThreeDays, kClockWindow, at(kClockMinute, -kThreeDays));
  for (const char* peer : {"bob", "carol"})
    clock.observe(peer, true, -kThreeDays, kClockWindow, at(2 * kClockMinute, -kThreeDays));
  EXPECT_EQ(clock.verdict(at(2 * kClockMinute, -kThreeDays)), ClockDirection::Behind);
}

}  // namespace
}  // namespace kestrane::protocol
