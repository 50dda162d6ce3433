#pragma once

// What peers' signed time says of this device's own clock (a stamp of a
// freshness-bound control, or of an acknowledgement of a group control of
// ours): within the freshness window of ours, or off it one way or the
// other. Only peers a stranger cannot stand in for are heard (the caller
// vouches: a peer the host chose, a member of a group held here); an
// identity costs nothing, so what others sign is never counted and never
// takes a place in the table.
//
// A stamp was signed before it arrived, so it tells at least how far the
// peer's clock had gone by then. Each peer's clock is read from the stamp
// that tells the most, against this device's monotonic clock: one that
// arrived late (store-and-forward roads deliver late, a relay releasing
// what it held) tells less than one heard before it and says nothing new.
// What a stamp told holds for one to two kEvidenceLifetimeNs: a peer whose
// clock was put back is believed again after that, but only as far as the
// window's edge, as what arrives late never shows a peer behind this
// device's clock where what it signed before did not. Against that reading
// this device's wall clock, as it reads now, is within the window or off it.
//
// One peer off is that peer's clock; a burst of frames held back on the way
// is off only for a while. When at least kPeersNeeded vouched peers have
// been off the same way for kSettleNs each, and they are more than half of
// the vouched peers heard from, this device's own clock is what is wrong:
// its peers refuse what it signs (or it theirs), and only they would
// otherwise know. A peer counts for kEvidenceLifetimeNs after it was last
// heard: peers that went quiet no longer speak for this device's clock.
//
// A peer's word counts for a setting of this device's wall clock only once
// it was heard under it: when the wall clock stepped by more than
// kStepToleranceMs against the monotonic one, its settling starts over
// with the next stamp. At most kMaxPeers peers are kept: past that the one
// heard from longest ago goes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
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

// `a` minus `b` in milliseconds (how long before `a` a stamp `b` was
// signed), saturating at the bounds of the type.
std::int64_t saturating_sub_ms(std::int64_t a, std::int64_t b);

class ClockDisagreement {
 public:
  static constexpr std::size_t kPeersNeeded = 2;
  static constexpr std::size_t kMaxPeers = 64;
  static constexpr std::uint64_t kSettleNs = 60'000'000'000;
  static constexpr std::uint64_t kEvidenceLifetimeNs = 30 * 60'000'000'000ull;
  static constexpr std::int64_t kStepToleranceMs = 3'600'000;

  // Which way this device's clock is off.
  enum class Direction : std::uint8_t { Ahead, Behind };

  // This device's clocks at one moment.
  struct Reading {
    std::int64_t wall_ms = 0;
    std::uint64_t monotonic_ns = 0;
  };

  // `signed_at`: a stamp `peer` signed, heard at `now`; `window_ms` the most
  // either way the window allows between the peer's clock and this
  // device's wall clock; `vouched` whether the peer is one a stranger
  // cannot stand in for (a peer no longer vouched for is forgotten). The
  // verdict after it.
  std::optional<Direction> observe(const std::string& peer, bool vouched, std::int64_t signed_at,
                                   std::int64_t window_ms, Reading now);
  // The way this device's clock is off as `now` reads, once enough vouched
  // peers have disagreed long enough.
  std::optional<Direction> verdict(Reading now) const;
  // The same, by what `peers` alone signed (the members of one group).
  std::optional<Direction> verdict_among(std::span<const std::string> peers, Reading now) const;

 private:
  struct Heard {
    // The most the peer's stamps told of its clock (stamp minus this
    // device's monotonic milliseconds at arrival): the largest heard since
    // `window_ns`, and the largest of the lifetime before that, if any.
    std::int64_t lead_ms = 0;
    std::optional<std::int64_t> earlier_lead_ms;
    std::uint64_t window_ns = 0;
    std::int64_t reading_ms = 0;  // the peer's clock as last read from them
    std::optional<Direction> off;  // none: within the window
    std::uint64_t since_ns = 0;    // since when it has been so
    std::uint64_t heard_ns = 0;    // when the peer was last heard
    std::int64_t base_ms = 0;      // this device's wall clock minus its monotonic one then
  };
  template <class Counted>
  std::optional<Direction> verdict_of(Reading now, Counted counted) const;

  std::map<std::string, Heard, std::less<>> heard_;
};

}  // namespace kestrane::protocol
