// A sorted table's block decode past its checksum: the table checks a
// block's xxHash32 before decoding it, so here the checksum is computed over
// the input's body and appended, and the decode itself meets the hostile
// bytes. A block that decodes must read in full from both ends, by key, and
// re-emit exactly its stored bytes.

#include <cstddef>
#include <cstdint>

#include "engine/common/checksum.h"
#include "engine/kv_store/block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  if (size < 2) return 0;
  // Byte 0: large or normal, raw or LZ4; byte 1: first key length, then the key and the body.
  const bool large = (data[0] & 1) != 0;
  const CompressionType compression = (data[0] & 2) ? CompressionType::LZ4 : CompressionType::None;
  const std::size_t key_len = std::min<std::size_t>(data[1], size - 2);
  const kestrane::base::ByteView first_key(data + 2, key_len);
  kestrane::base::Bytes stored(data + 2 + key_len, data + size);
  const std::uint32_t sum = vorn_xxh32(stored);
  for (int i = 0; i < 4; ++i) stored.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  const SharedBytes shared = SharedBytes::copy_of(stored);
  auto block = Block::decode(shared, large, first_key, compression);
  if (!block) return 0;

  std::size_t forward = 0;
  kestrane::base::Bytes last;
  BlockIter it(*block);
  while (auto e = it.next()) {
    if (forward > 0 && !(last < e->first)) __builtin_trap();
    BlockIter at = BlockIter::new_from(*block, e->first);
    auto found = at.next();
    if (!found || found->first != e->first) __builtin_trap();
    last = e->first;
    ++forward;
  }
  std::size_t backward = 0;
  BlockIter back(*block);
  while (back.next_back()) ++backward;
  if (forward != backward || forward != (*block)->entry_count()) __builtin_trap();
  if (forward > 0 && (*block)->last_key() != last) __builtin_trap();

  kestrane::base::Bytes again;
  (*block)->encode(again, compression);
  if (again != stored) __builtin_trap();
  return 0;
}
