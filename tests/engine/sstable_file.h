#pragma once

#include <utility>
#include <vector>

#include "engine/common/checksum.h"
#include "engine/kv_store/sstable.h"

namespace vorn::test_support {

// A sorted-table file put together by hand from block bodies (each followed
// by its checksum here) and their metas, whose offsets are filled in.
inline kestrane::base::Bytes assemble_table(std::vector<std::pair<kestrane::base::Bytes, BlockMeta>> blocks) {
  kestrane::base::Bytes file{'V', 'O', 'R', 'N', 0};
  for (auto& [body, meta] : blocks) {
    meta.offset = file.size();
    file.insert(file.end(), body.begin(), body.end());
    put_u32_le(file, vorn_xxh32(body));
  }
  std::size_t meta_offset = file.size();
  put_u32_le(file, static_cast<std::uint32_t>(blocks.size()));
  for (const auto& [body, m] : blocks) {
    put_u32_le(file, static_cast<std::uint32_t>(m.offset));
    put_u16_le(file, static_cast<std::uint16_t>(m.first_key.size()));
    file.insert(file.end(), m.first_key.begin(), m.first_key.end());
    file.push_back(static_cast<std::uint8_t>((m.is_large ? 0x80 : 0) | static_cast<std::uint8_t>(m.compression_type)));
    if (!m.is_large) {
      put_u16_le(file, static_cast<std::uint16_t>(m.last_key->size()));
      file.insert(file.end(), m.last_key->begin(), m.last_key->end());
    }
  }
  put_u32_le(file, vorn_xxh32(kestrane::base::ByteView(file).subspan(meta_offset + 4)));
  put_u32_le(file, static_cast<std::uint32_t>(meta_offset));
  return file;
}

}  // namespace vorn::test_support
