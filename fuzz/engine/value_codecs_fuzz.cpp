// The engine's value and column decoders on arbitrary bytes: an error value
// or a value that writes back and reads again the same.

#include <cstddef>
#include <cstdint>

#include "engine/columnar/rle.h"
#include "engine/encoding/blob.h"
#include "engine/encoding/block_value.h"
#include "engine/encoding/value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  kestrane::base::ByteView in(data, size);
  {
    SerialReader r(in);
    if (auto v = deserialize_value(r)) {
      kestrane::base::Bytes out;
      serialize_value(*v, out);
      SerialReader again(out);
      auto w = deserialize_value(again);
      // Values are compared, not bytes, so an input that spells a value in another way than the
      // writer does is still accepted.
      if (!w || !(*w == *v)) __builtin_trap();
    }
  }
  {
    std::vector<InternalString> keys{InternalString("a"), InternalString("bb"), InternalString("a-longer-key")};
    BlockValueReader r{in};
    (void)decode_block_value(r, keys, 3, 7);
  }
  (void)decode_frontiers(in);
  (void)decode_version_vector(in);
  if (auto rows = PositionArena::decode_rows(in)) (void)PositionArena::decode(*rows);
  (void)parse_blob_header(in);
  // The count is capped because a few run-length bytes can stand for a very long run.
  RleDecoder<std::uint64_t> any(in);
  (void)any.decode_n(64);
  DeltaRleDecoder<std::uint32_t> delta(in);
  // An error becomes an empty optional through value_or, so a failure and the end of the column
  // both stop the loop. A decoded 0 does not, because the test is for presence.
  for (int i = 0; i < 64 && delta.next().value_or(std::nullopt); ++i) {
  }
  BoolRleDecoder bools(in);
  (void)bools.decode_n(64);
  if (auto dod = DeltaOfDeltaDecoder::create(in)) (void)dod->decode_n(64);
  return 0;
}
