// The change block decoder on arbitrary bytes: an error value, or changes
// that encode again to a block that decodes to the same changes. The
// decoder's one-pass read of one-change text blocks gives exactly what the
// general decoder gives: the same error, or the same changes and arena.

#include <cstddef>
#include <cstdint>

#include "engine/encoding/change_block_codec.h"

namespace {

bool same_decode(const std::expected<std::vector<vorn::Change>, vorn::VornError>& a, const vorn::EngineArena& arena_a,
                 const std::expected<std::vector<vorn::Change>, vorn::VornError>& b, const vorn::EngineArena& arena_b) {
  if (a.has_value() != b.has_value()) return false;
  if (arena_a.container_count() != arena_b.container_count() || arena_a.str_unicode_len() != arena_b.str_unicode_len() ||
      arena_a.value_count() != arena_b.value_count())
    return false;
  if (!a) return a.error().display() == b.error().display();
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const vorn::Change& x = (*a)[i];
    const vorn::Change& y = (*b)[i];
    if (x.id != y.id || x.lamport != y.lamport || x.timestamp != y.timestamp || !(x.deps == y.deps)) return false;
  }
  return vorn::encode_block(*a, arena_a) == vorn::encode_block(*b, arena_b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  EngineArena arena;
  auto changes = decode_change_block({data, size}, nullptr, arena);
  EngineArena general_arena;
  auto general = decode_change_block_general({data, size}, nullptr, general_arena);
  if (!same_decode(changes, arena, general, general_arena)) __builtin_trap();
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
