/*
 * Holds one outbound transfer's chunks and bounds how many travel at once: take_batch copies
 * chunks out until the window fills, and acknowledge frees both the slot and the bytes.
 */
#include "file_transfer/media_pump_state.h"

namespace kestrane::file_transfer {

MediaPumpState::MediaPumpState(std::vector<FileChunk> all, std::size_t w) : chunks(std::move(all)), window(w) {
  for (const auto& c : chunks) buffered_bytes += c.chunk_data.size();
}

std::vector<FileChunk> MediaPumpState::take_batch(std::size_t limit) {
  std::vector<FileChunk> batch;
  // With a window of 4, 3 in flight and a limit of 8, one chunk is taken.
  while (in_flight.size() < window && next_index < chunks.size() && batch.size() < limit) {
    const FileChunk& c = chunks[next_index++];
    in_flight.insert(c.chunk_index);
    batch.push_back(c);
  }
  return batch;
}

bool MediaPumpState::acknowledge(std::uint32_t index) {
  in_flight.erase(index);
  // A repeated acknowledgement stops here, so buffered_bytes drops once per chunk.
  if (!acked.insert(index).second) return false;
  if (index < chunks.size()) {
    buffered_bytes -= chunks[index].chunk_data.size();
    base::Bytes().swap(chunks[index].chunk_data);
  }
  return true;
}

const FileChunk* MediaPumpState::unacknowledged(std::uint32_t index) const {
  if (index >= chunks.size() || acked.contains(index)) return nullptr;
  return &chunks[index];
}

}  // namespace kestrane::file_transfer
