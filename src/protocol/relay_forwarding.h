#pragma once

// The carrying half of store-carry-forward: once per tick the frames queued
// for others move on to the best onward neighbours or straight to their
// recipient; what waited too long goes to custody.

#include <cstdint>

namespace kestrane::protocol {

class ProtocolCore;

// A frame this far past due is abandoned instead of sent.
inline constexpr std::uint64_t kRelayOverdueNs = 5'000'000'000ull;

void forward_queued_frames(ProtocolCore& core, std::uint64_t now_ns);

}  // namespace kestrane::protocol
