#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/content_type.h"
#include "core/data_purpose.h"
#include "core/media_metadata.h"
#include "core/rich_send_extras.h"
#include "core/transport_type.h"

namespace kestrane::file_transfer {

// One live outbound transfer; every chunk message of it goes on `transport`.
struct OutboundMediaTransfer {
  std::optional<core::MediaMetadata> media_metadata;  // chunk 0 only
  std::optional<core::DataPurpose> data_purpose;      // data-layer transfers; absent for user media
  std::optional<core::MediaRichExtras> rich;          // chunk 0 of a sealed transfer only
  std::string recipient;
  std::optional<std::string> app_id;
  std::uint64_t last_progress_at = 0;  // monotonic ns: creation, then each acknowledged chunk
  std::set<std::uint32_t> acked_chunks;
  std::uint32_t total_chunks = 0;
  core::TransportType transport = core::TransportType::Internet;
  core::ContentType content_type = core::ContentType::File;
  std::uint8_t reported_percentage = 0;  // the last whole percent raised as progress

  bool user_media() const { return !data_purpose.has_value(); }
};

}  // namespace kestrane::file_transfer
