#pragma once

// The sending window of one outbound transfer: every chunk in index order,
// which are in flight and which acknowledged. The chunks stay until they are
// acknowledged so that a retry can be sealed afresh; an acknowledged chunk's
// bytes are let go at once.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "file_transfer/file_chunk.h"

namespace kestrane::file_transfer {

struct MediaPumpState {
  std::vector<FileChunk> chunks;  // chunks[i].chunk_index == i
  std::set<std::uint32_t> in_flight;
  std::set<std::uint32_t> acked;
  std::size_t next_index = 0;
  std::size_t window = 0;
  std::uint64_t buffered_bytes = 0;  // bytes of the chunks not yet acknowledged

  MediaPumpState(std::vector<FileChunk> all, std::size_t window);

  // Copies of the next chunks while fewer than `window` are in flight, at
  // most `limit` of them; each taken index counts as in flight from now on.
  std::vector<FileChunk> take_batch(std::size_t limit = SIZE_MAX);
  bool window_full() const { return in_flight.size() >= window; }
  bool all_taken() const { return next_index >= chunks.size(); }
  // Moves an index from in flight to acknowledged; false when it already was.
  bool acknowledge(std::uint32_t index);
  // The chunk at `index` while it is unacknowledged.
  const FileChunk* unacknowledged(std::uint32_t index) const;
};

}  // namespace kestrane::file_transfer
