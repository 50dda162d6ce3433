// The change block decoder on arbitrary bytes: an error value, or changes
// that encode again to a block that decodes to the same changes.

#include <cstddef>
#include <cstdint>

#include "engine/encoding/change_block_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  EngineArena arena;
  auto changes = decode_change_block({data, size}, nullptr, arena);
  if (!changes) return 0;
  auto header = decode_block_header({data, size});
  if (!header) __builtin_trap();
  for (const Change& c : *changes)
    if (c.ops.empty()) __builtin_trap();
  auto again = encode_block(*changes, arena);
  EngineArena fresh;
  auto back = decode_change_block(again, nullptr, fresh);
  if (!back || back->size() != changes->size()) __builtin_trap();
  for (std::size_t i = 0; i < back->size(); ++i) {
    const Change& a = (*changes)[i];
    const Change& b = (*back)[i];
    if (a.id != b.id || a.lamport != b.lamport || a.atom_len() != b.atom_len() || !(a.deps == b.deps)) __builtin_trap();
  }
  return 0;
}
