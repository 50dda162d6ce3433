// Container ids and packed string lists from arbitrary bytes: refused with an
// error value or read back consistently; mergeable names parse back to the
// id they were built from.

#include <cstddef>
#include <cstdint>

#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/mergeable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrane::base::ByteView in(data, size);
  (void)vorn::decode_interned_strings(in);
  auto id = vorn::ContainerID::try_from_bytes(in);
  if (!id) return 0;
  auto again = vorn::ContainerID::try_from_bytes(id->to_bytes());
  if (!again || !(*again == *id)) __builtin_trap();
  (void)vorn::to_string(*id);
  if (auto parsed = vorn::parse_mergeable_name(*id)) {
    if (!vorn::is_mergeable_name(*id)) __builtin_trap();
    if (!(vorn::mergeable_child_id(parsed->parent, parsed->key, parsed->kind) == *id)) __builtin_trap();
  }
  return 0;
}
