#pragma once

// The tunables the host may change while the protocol runs: each update is
// validated as a whole new configuration and applied only when it passes
// (ProtocolCore::update_ack_config and its siblings).

#include <cstdint>

namespace kestrane::protocol {

// The fixed Bloom settings an update through the interface completes the dedup section with.
inline constexpr std::uint64_t kUpdateBloomFilterBits = 1'048'576;
inline constexpr std::uint64_t kUpdateBloomHashCount = 7;
inline constexpr std::uint64_t kUpdateBloomFilterCount = 4;
inline constexpr std::uint64_t kUpdateBloomRotationSecs = 900;

}  // namespace kestrane::protocol
