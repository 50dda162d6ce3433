#pragma once

#include <cstdint>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"

namespace vorn {

// The 32-bit handle of a container registered in a document: bits 0-26 its
// index in the document's container arena, bits 27-31 its kind code (0 Map,
// 1 List, 2 Text, 3 Tree, 4 MovableList, 5 Counter; with bit 31 set, an
// unknown kind whose code is bits 27-30).
struct ContainerIdx {
  static constexpr std::uint32_t kIndexMask = (1u << 27) - 1;

  std::uint32_t raw = 0;

  static ContainerIdx from_index_and_type(std::uint32_t index, ContainerType type) {
    std::uint32_t code = type.is_unknown() ? (0x10u | (type.unknown_code() & 0x0Fu)) : type.to_u8();
    return {code << 27 | (index & kIndexMask)};
  }

  std::uint32_t index() const { return raw & kIndexMask; }
  ContainerType kind() const {
    std::uint32_t code = raw >> 27;
    if (code & 0x10) return ContainerType::unknown(static_cast<std::uint8_t>(code & 0x0F));
    return ContainerType::from_u8(static_cast<std::uint8_t>(code));
  }

  friend bool operator==(const ContainerIdx&, const ContainerIdx&) = default;
};

// ContainerIdx(List 5)
inline void debug_fmt(DebugFmt& f, const ContainerIdx& idx) {
  f.write(fmt::format("ContainerIdx({} {})", idx.kind(), idx.index()));
}

}  // namespace vorn
