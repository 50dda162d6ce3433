#pragma once

#include <cstdint>

namespace kestrane::nostr_discovery {

// The periodic Nostr upkeep runs at most once in this span.
inline constexpr std::uint64_t kNostrUpkeepSpacingNs = 60'000'000'000;
inline constexpr std::uint64_t kPublicationBackoffWindowNs = 1'800'000'000'000;

// A per-key spacing of republication after reported failures: 0, 60, 120,
// 240, 480, 960, then 1,800 s, starting over after more than 1,800 s
// without a failure.
struct PublicationBackoff {
  std::uint64_t last_failure_ns = 0;
  std::uint64_t next_attempt_ns = 0;
  std::uint32_t failures = 0;

  // Takes in one failure at `now`.
  void note_failure(std::uint64_t now_ns);
};

}  // namespace kestrane::nostr_discovery
