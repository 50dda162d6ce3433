#include <cstddef>
#include <cstdint>

#include "file_store/record_frame.h"

// A record file read from disk: a frame that parses is written back, byte
// for byte, from its names and value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrane::base::ByteView bytes(data, size);
  auto frame = kestrane::file_store::parse_record_frame(bytes);
  if (!frame) return 0;
  auto value = bytes.subspan(frame->value_offset);
  if (value.size() > kestrane::file_store::kFrameValueLimit) return 0;
  auto back = kestrane::file_store::frame_record(frame->key_type, frame->key_id, value);
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) __builtin_trap();
  return 0;
}
