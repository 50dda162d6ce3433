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
  std::vector<BlockMeta> metas;
  for (auto& [body, meta] : blocks) metas.push_back(meta);
  append_meta_section(file, metas);
  return file;
}

}  // namespace vorn::test_support
