#pragma once

// The carrying half of store-carry-forward: once per tick the frames queued
// for others move on to the best onward neighbours or straight to their
// recipient; what waited too long goes to custody.

#include <cstdint>

namespace kestrane::relay {

// A frame this far past due is abandoned instead of sent.
inline constexpr std::uint64_t kRelayOverdueNs = 5'000'000'000ull;

// The pass itself is the relay module's: RelayModule::forward_queued_frames.

}  // namespace kestrane::relay
