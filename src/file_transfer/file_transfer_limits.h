#pragma once

#include <algorithm>
#include <cstdint>

namespace kestrane::file_transfer {

// The fixed limits of inbound transfers and of splitting; constants, not
// configuration.
struct FileTransferLimits {
  std::uint64_t chunk_size = 32'768;  // when a split is given no chunk length
  std::uint64_t max_file_size = 104'857'600;
  std::uint64_t max_concurrent_inbound = 32;
  std::uint64_t max_inbound_per_sender = 16;
  std::uint64_t max_total_buffered_bytes = 134'217'728;

  // The receive side's cap on chunks per transfer: 102,401 with the fixed limits.
  std::uint64_t max_total_chunks() const { return std::max<std::uint64_t>(max_file_size / 1024, 1023) + 1; }
};

// What one held chunk costs beyond its bytes.
inline constexpr std::uint64_t kChunkBookkeepingCharge = 64;

}  // namespace kestrane::file_transfer
