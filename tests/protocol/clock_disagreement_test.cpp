#include "protocol/clock_disagreement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// `peer`'s stamp, signed `age_ms` before this device's wall clock reads `now`.
std::optional<ClockDirection> clock_hears(ClockDisagreement& clock, const std::string& peer, bool vouched,
                                          std::int64_t age_ms, ClockDisagreement::Reading now) {
  return clock.observe(peer, vouched, now.wall_ms - age_ms, kClockWindow, now);
}

// One vouched peer off is that peer's business; two off the same way for a
// minute, and more than those that agree, are this device's clock; a peer
// whose latest stamp agrees again counts among those that agree, and a
// burst of late frames that is soon followed by fresh ones never counts.
TEST(ClockDisagreement, VouchedPeersOffTheSameWayForAMinuteMeanThisDevicesClock) {
  ClockDisagreement clock;
  EXPECT_EQ(clock_hears(clock, "bob", true, kClockWindow + 1, at(0)), std::nullopt);
  EXPECT_EQ(clock_hears(clock, "carol", true, -kClockWindow - 1, at(0)), std::nullopt) << "off the other way";
  EXPECT_EQ(clock_hears(clock, "erin", true, 3 * kClockWindow, at(0)), std::nullopt) << "not yet for long";
  EXPECT_EQ(clock_hears(clock, "erin", true, 3 * kClockWindow, at(kClockMinute - 1)), std::nullopt);
  EXPECT_EQ(clock_hears(clock, "erin", true, 3 * kClockWindow, at(kClockMinute)), ClockDirection::Ahead)
      << "two of three";
  EXPECT_EQ(clock.verdict(at(kClockMinute)), ClockDirection::Ahead);
  EXPECT_EQ(clock_hears(clock, "dave", true, kClockWindow, at(kClockMinute)), std::nullopt)
      << "at the window's edge Dave agrees, and two of four are no majority";
  EXPECT_EQ(clock_hears(clock, "frank", true, 3 * kClockWindow, at(kClockMinute)), std::nullopt);
  EXPECT_EQ(clock_hears(clock, "frank", true, 3 * kClockWindow, at(2 * kClockMinute)), ClockDirection::Ahead)
      << "three of five";
  EXPECT_EQ(clock_hears(clock, "bob", true, 0, at(2 * kClockMinute)), std::nullopt)
      << "Bob's clock and ours agree now";
  EXPECT_EQ(clock_hears(clock, "gina", true, -2 * kClockWindow, at(2 * kClockMinute)), std::nullopt);
  EXPECT_EQ(clock_hears(clock, "gina", true, -2 * kClockWindow, at(3 * kClockMinute)), std::nullopt)
      << "two of six behind, Carol and Gina";
}

// Late frames of two peers, then a fresh one of each: nothing to tell.
TEST(ClockDisagreement, ABacklogOfLateFramesTellsNothing) {
  ClockDisagreement clock;
  for (std::uint64_t ns = 0; ns < 10; ++ns)
    for (const char* peer : {"bob", "carol"})
      EXPECT_EQ(clock_hears(clock, peer, true, 3 * kClockWindow, at(ns)), std::nullopt);
  for (const char* peer : {"bob", "carol"})
    EXPECT_EQ(clock_hears(clock, peer, true, 5, at(kClockMinute)), std::nullopt);
  EXPECT_EQ(clock_hears(clock, "bob", true, 3 * kClockWindow, at(2 * kClockMinute)), std::nullopt);
}

// A stamp tells how far its signer's clock had gone before it arrived:
// one held on the way tells less than a fresh one heard before it, and
// says nothing of this device's clock; under a new setting of this
// device's wall clock the peer's clock reads as before.
TEST(ClockDisagreement, LateStampsSayNothingNew) {
  constexpr std::int64_t kHeld = 49 * 3'600'000;
  const struct {
    const char* name;
    std::uint64_t fresh_at;  // bob and carol's fresh stamps (age 0), then their held ones
    std::uint64_t held_at;
    std::int64_t held_step_ms;  // this device's wall clock when the held ones arrive
    std::optional<ClockDirection> verdict;  // two minutes after the held ones
  } rows[] = {
      {"held ones just after fresh ones", 0, 1'000'000'000, 0, std::nullopt},
      {"held ones ten minutes after, nothing since", 0, 10 * kClockMinute, 0, std::nullopt},
      {"held ones after a silence past what a stamp holds for", 0, 2 * ClockDisagreement::kEvidenceLifetimeNs, 0,
       std::nullopt},
      {"the stamps of before, once this clock stepped 3 days ahead", 0, kClockMinute, 72 * 3'600'000,
       ClockDirection::Ahead},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClockDisagreement clock;
    for (const char* peer : {"bob", "carol", "dave"}) clock_hears(clock, peer, true, 0, at(row.fresh_at));
    const std::int64_t fresh_stamp = at(row.fresh_at).wall_ms;
    for (std::uint64_t ns : {row.held_at, row.held_at + kClockMinute})
      for (const char* peer : {"bob", "carol"}) {
        const std::int64_t stamp = row.held_step_ms ? fresh_stamp : fresh_stamp - kHeld;
        clock.observe(peer, true, stamp, kClockWindow, at(ns, row.held_step_ms));
      }
    EXPECT_EQ(clock.verdict(at(row.held_at + 2 * kClockMinute, row.held_step_ms)), row.verdict);
  }
}

// Peers that went quiet no longer speak for this device's clock; heard
// again, they settle again.
TEST(ClockDisagreement, EvidenceAgesOut) {
  constexpr std::uint64_t kLife = ClockDisagreement::kEvidenceLifetimeNs;
  ClockDisagreement clock;
  for (std::uint64_t ns : {std::uint64_t{0}, kClockMinute})
    for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 3 * kClockWindow, at(ns));
  EXPECT_EQ(clock.verdict(at(kClockMinute + kLife - 1)), ClockDirection::Ahead);
  EXPECT_EQ(clock.verdict(at(kClockMinute + kLife)), std::nullopt) << "quiet for the lifetime";
  for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 3 * kClockWindow, at(2 * kLife));
  EXPECT_EQ(clock.verdict(at(2 * kLife + kClockMinute - 1)), std::nullopt) << "heard again, not yet settled";
  EXPECT_EQ(clock.verdict(at(2 * kLife + kClockMinute)), ClockDirection::Ahead);
}

// Two peers' clocks ran 3 days ahead, then were put back: what they signed
// since tells less than before, and is believed once what they showed
// before has aged out, one to two lifetimes on.
TEST(ClockDisagreement, AClockPutBackIsBelievedOnceWhatItShowedAgesOut) {
  constexpr std::uint64_t kLife = ClockDisagreement::kEvidenceLifetimeNs;
  ClockDisagreement clock;
  for (std::uint64_t ns : {std::uint64_t{0}, kClockMinute})
    for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, -3 * kClockWindow / 2, at(ns));
  ASSERT_EQ(clock.verdict(at(kClockMinute)), ClockDirection::Behind);
  std::uint64_t ns = 5 * kClockMinute;
  for (; ns < 2 * kLife; ns += 5 * kClockMinute) {
    for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 0, at(ns));
    EXPECT_EQ(clock.verdict(at(ns)), ClockDirection::Behind) << ns / kClockMinute << " minutes on";
  }
  for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 0, at(ns));
  EXPECT_EQ(clock.verdict(at(ns)), std::nullopt) << ns / kClockMinute << " minutes on";
}

// The verdict among some peers (a group's members) counts what they alone
// signed, by the same rules.
TEST(ClockDisagreement, TheVerdictAmongSomePeersCountsThemAlone) {
  ClockDisagreement clock;
  for (std::uint64_t ns : {std::uint64_t{0}, kClockMinute}) {
    for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 3 * kClockWindow, at(ns));
    clock_hears(clock, "dave", true, 0, at(ns));
  }
  const struct {
    const char* name;
    std::vector<std::string> peers;
    std::optional<ClockDirection> verdict;
  } rows[] = {
      {"the two off", {"bob", "carol"}, ClockDirection::Ahead},
      {"the two off and one unheard", {"bob", "carol", "erin"}, ClockDirection::Ahead},
      {"one off is that peer's clock", {"bob"}, std::nullopt},
      {"one off and the one that agrees", {"bob", "dave"}, std::nullopt},
      {"none: a group of this device alone", {}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(clock.verdict_among(row.peers, at(kClockMinute)), row.verdict) << row.name;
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
        EXPECT_EQ(clock_hears(clock, peer, false, -3 * kClockWindow / 2, at(ns)), std::nullopt);
    EXPECT_EQ(clock.verdict(at(2 * kClockMinute)), std::nullopt);
  }
  {
    SCOPED_TRACE("64 fresh strangers between two vouched peers' frames");
    ClockDisagreement clock;
    for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, -3 * kClockWindow / 2, at(0));
    for (int i = 0; i < 64; ++i)
      EXPECT_EQ(clock_hears(clock, "fresh-" + std::to_string(i), false, 0, at(kClockMinute / 2)), std::nullopt);
    EXPECT_EQ(clock_hears(clock, "bob", true, -3 * kClockWindow / 2, at(kClockMinute)), ClockDirection::Behind);
  }
  {
    SCOPED_TRACE("two colluding members against three honest ones");
    ClockDisagreement clock;
    for (const char* peer : {"dave", "erin", "frank"}) clock_hears(clock, peer, true, 1'000, at(0));
    for (std::uint64_t ns : {std::uint64_t{0}, kClockMinute, 2 * kClockMinute})
      for (const char* peer : {"mallory", "trudy"})
        EXPECT_EQ(clock_hears(clock, peer, true, -3 * kClockWindow / 2, at(ns)), std::nullopt);
  }
}

// Past kMaxPeers vouched peers the one heard from longest ago goes, not
// the whole table; a peer no longer vouched for (it left the group) goes.
TEST(ClockDisagreement, TheTableKeepsThePeersHeardFromLatest) {
  ClockDisagreement clock;
  for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 3 * kClockWindow, at(0));
  for (std::size_t i = 0; i < ClockDisagreement::kMaxPeers; ++i)
    clock_hears(clock, "quiet-" + std::to_string(i), true, 0, at(1 + i));
  for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, 3 * kClockWindow, at(kClockMinute));
  EXPECT_EQ(clock.verdict(at(kClockMinute)), std::nullopt) << "Bob and Carol were pushed out, and are new again";
  for (const char* peer : {"dave", "erin"}) clock_hears(clock, peer, true, 3 * kClockWindow, at(kClockMinute));
  clock_hears(clock, "bob", true, 3 * kClockWindow, at(3 * kClockMinute));
  // 64 kept: Bob, Carol, Dave, Erin and the 60 quiet ones heard from last.
  EXPECT_EQ(clock.verdict(at(3 * kClockMinute)), std::nullopt) << "four of 64";

  ClockDisagreement small;
  for (const char* peer : {"bob", "carol", "dave"}) clock_hears(small, peer, true, 3 * kClockWindow, at(0));
  EXPECT_EQ(clock_hears(small, "bob", true, 3 * kClockWindow, at(kClockMinute)), ClockDirection::Ahead);
  clock_hears(small, "bob", false, 3 * kClockWindow, at(kClockMinute));
  clock_hears(small, "carol", false, 3 * kClockWindow, at(kClockMinute));
  EXPECT_EQ(small.verdict(at(kClockMinute)), std::nullopt) << "Dave alone is left";
}

// What was seen before this device's own clock stepped tells nothing of the
// clock it reads now: once it is put right, it no longer looks off; once it
// steps away, the peers it hears from next say so.
TEST(ClockDisagreement, AStepOfThisDevicesClockStartsTheEvidenceOver) {
  constexpr std::int64_t kThreeDays = 3 * kClockWindow / 2;
  ClockDisagreement clock;
  for (const char* peer : {"bob", "carol"}) clock_hears(clock, peer, true, kThreeDays, at(0, kThreeDays));
  for (const char* peer : {"bob", "carol"})
    clock_hears(clock, peer, true, kThreeDays, at(kClockMinute, kThreeDays));
  EXPECT_EQ(clock.verdict(at(kClockMinute, kThreeDays)), ClockDirection::Ahead);
  EXPECT_EQ(clock.verdict(at(kClockMinute)), std::nullopt) << "put right";
  EXPECT_EQ(clock.verdict(at(kClockMinute, -kThreeDays)), std::nullopt) << "stepped back past it";
  for (const char* peer : {"bob", "carol"})
    clock_hears(clock, peer, true, -kThreeDays, at(2 * kClockMinute, -kThreeDays));
  for (const char* peer : {"bob", "carol"})
    clock_hears(clock, peer, true, -kThreeDays, at(3 * kClockMinute, -kThreeDays));
  EXPECT_EQ(clock.verdict(at(3 * kClockMinute, -kThreeDays)), ClockDirection::Behind);
}

}  // namespace
}  // namespace kestrane::protocol
