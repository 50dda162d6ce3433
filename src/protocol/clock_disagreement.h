#pragma once

// Which peers' signed time disagrees with this device's clock by more than
// the freshness window, by the latest freshness-bound control each sent.
// One peer off is that peer's clock; a burst of frames held back on the way
// is off only for a while. Two or more peers off the same way, each for at
// least kSettleNs, are what this device's own wrong clock looks like, and
// then its host is told: its peers refuse what it signs, and only they would
// otherwise know. At most kMaxPeers are remembered (the table starts over
// past that).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrane::protocol {

class ClockDisagreement {
 public:
  static constexpr std::size_t kPeersNeeded = 2;
  static constexpr std::size_t kMaxPeers = 64;
  static constexpr std::uint64_t kSettleNs = 60'000'000'000;

  // Which way this device's clock is off.
  enum class Direction : std::uint8_t { Ahead, Behind };

  // `age_ms`: this device's clock minus the stamp of `peer`'s latest
  // freshness-bound control, seen at monotonic `now_ns`; `window_ms` the
  // most either way the window allows. The way this device's clock is off,
  // once enough peers have disagreed long enough.
  std::optional<Direction> observe(const std::string& peer, std::int64_t age_ms, std::int64_t window_ms,
                                   std::uint64_t now_ns);

 private:
  struct Off {
    Direction way = Direction::Ahead;
    std::uint64_t since_ns = 0;
  };
  std::map<std::string, Off> off_;
};

}  // namespace kestrane::protocol
