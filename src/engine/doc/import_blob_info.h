/*
 * Declares the summary inspect_import_blob returns: the blob's kind, its version range and its
 * change count.
 */
#pragma once

#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "engine/common/error.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

namespace vorn {

enum class ImportBlobKind : std::uint8_t { Snapshot = 0, ShallowSnapshot = 2, Updates = 4 };

// What a blob holds, read without importing it anywhere.
struct ImportBlobInfo {
  ImportBlobKind mode = ImportBlobKind::Updates;
  // For updates, each peer's lowest counter in the blob; for snapshots, the version at the shallow
  // root.
  VersionVector start_vv;
  VersionVector end_vv;
  Frontiers start_frontiers;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  std::uint32_t change_count = 0;
};

std::expected<ImportBlobInfo, VornError> inspect_import_blob(kestrane::base::ByteView blob);

}  // namespace vorn
