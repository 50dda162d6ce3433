#include "ffi/host_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/panic.h"

namespace kestrane::ffi {

namespace {

bool fits(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()); }

}  // namespace

HostText::HostText(base::MallocText written) : text_(std::move(written)) {
  if (text_.size() < kHead) throw Panic("a host text without room for its head");
  const std::size_t n = text_.size() - kHead;
  // One too long fails when it is handed over, as any value too long for the interface does.
  if (!fits(n)) return;
  char* p = text_.data();
  p[0] = 1;
  for (std::size_t i = 0; i < 4; ++i) p[1 + i] = static_cast<char>(static_cast<std::uint32_t>(n) >> (8 * (3 - i)));
}

KestraneByteBuffer HostText::release_to_host() {
  if (!fits(size())) throw Panic(fmt::format("length {} does not fit the interface's i32", size()));
  const base::MallocBlock<char> r = text_.release();
  return {r.capacity, r.size, reinterpret_cast<std::uint8_t*>(r.data)};
}

}  // namespace kestrane::ffi
