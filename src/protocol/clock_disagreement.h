#pragma once

// What peers' signed time says of this device's own clock, by the latest
// stamp each signed (a freshness-bound control, or its acknowledgement of
// a group control of ours): within the freshness window of ours, or off it
// one way or the other. Only peers a stranger cannot stand in for
// cheaply are heard (the caller vouches: a confirmed session, a member of a
// group held here); an identity costs nothing, so what others sign is never
// counted and never takes a place in the table.
//
// One peer off is that peer's clock; a burst of frames held back on the way
// is off only for a while. When at least kPeersNeeded vouched peers have
// been off the same way for kSettleNs each, and they are more than half of
// the vouched peers heard from, this device's own clock is what is wrong:
// its peers refuse what it signs (or it theirs), and only they would
// otherwise know.
//
// What was heard while this device's wall clock stood elsewhere against its
// monotonic clock (it was stepped by more than kStepToleranceMs since) tells
// nothing of the clock it reads now and is not counted. At most kMaxPeers
// peers are kept: past that the one heard from longest ago goes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane::protocol {

// What the host is told when this device's clock looks off.
inline constexpr std::string_view kOwnClockAheadDetail =
    "This device's clock looks ahead: signed controls from several peers are stamped more than 48 hours behind it, "
    "so peers that enforce freshness refuse what this device signs, and every group member its group changes. "
    "Check this device's date and time";
inline constexpr std::string_view kOwnClockBehindDetail =
    "This device's clock looks behind: signed controls from several peers are stamped more than 48 hours ahead of "
    "it, so this device refuses them. Check this device's date and time";

class ClockDisagreement {
 public:
  static constexpr std::size_t kPeersNeeded = 2;
  static constexpr std::size_t kMaxPeers = 64;
  static constexpr std::uint64_t kSettleNs = 60'000'000'000;
  static constexpr std::int64_t kStepToleranceMs = 3'600'000;

  // Which way this device's clock is off.
  enum class Direction : std::uint8_t { Ahead, Behind };

  // This device's clocks at one moment.
  struct Reading {
    std::int64_t wall_ms = 0;
    std::uint64_t monotonic_ns = 0;
  };

  // `age_ms`: this device's wall clock minus `peer`'s latest signed stamp,
  // read at `now`; `window_ms` the most either way the window allows;
  // `vouched` whether the peer is one a stranger cannot stand in for (a
  // peer no longer vouched for is forgotten). The verdict after it.
  std::optional<Direction> observe(const std::string& peer, bool vouched, std::int64_t age_ms, std::int64_t window_ms,
                                   Reading now);
  // The way this device's clock is off as `now` reads, once enough vouched
  // peers have disagreed long enough.
  std::optional<Direction> verdict(Reading now) const;

 private:
  struct Heard {
    std::optional<Direction> off;  // none: within the window
    std::uint64_t since_ns = 0;    // since when it has been so
    std::uint64_t heard_ns = 0;    // when the peer was last heard
    std::int64_t base_ms = 0;      // this device's wall clock minus its monotonic one then
  };
  std::map<std::string, Heard> heard_;
};

}  // namespace kestrane::protocol
