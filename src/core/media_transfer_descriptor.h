#pragma once

// A restorable description of an outbound media transfer: enough to ask the
// app for the same bytes again after a restart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/rfc3339.h"
#include "core/content_type.h"
#include "core/data_purpose.h"

namespace kestrane::core {

struct MediaTransferDescriptor {
  std::string file_id;
  std::string recipient;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string file_checksum;
  ContentType content_type = ContentType::File;
  base::UtcDateTime queued_at;
  std::optional<DataPurpose> data_purpose;
  std::optional<std::string> app_id;
  // The chunk length of the first run, so that a resume splits the same way
  // whatever transport it then goes on; records written before it lack it.
  std::optional<std::uint64_t> chunk_size;
  // Its transfer was interrupted by a restart and the host was told so
  // (media_send_failed "interrupted"): it stays only to offer the file for
  // sending again, and its id does not end a second time.
  bool interruption_reported = false;

  bool operator==(const MediaTransferDescriptor&) const = default;

  // Members in the stored order; `data_purpose`, `app_id` and `chunk_size`
  // only when present, `interruption_reported` only when true.
  void serialize(base::json::Writer& w) const;
  // Object form, or the array of the values in order ending after
  // `queued_at` or `data_purpose`; a content type it does not know reads as file.
  static base::json::Result<MediaTransferDescriptor> deserialize(base::json::Reader& r);
  static base::json::Result<MediaTransferDescriptor> from_json(std::string_view text);
  std::string to_json() const { return base::json::to_json(*this); }
};

}  // namespace kestrane::core
