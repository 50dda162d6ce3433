#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

// A description of attached media. Its texts are carried exactly as given:
// nothing decodes, checks or normalises them.
struct MediaMetadata {
  std::string mime_type;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> thumbnail_base64;
  std::optional<std::string> media_id;
  std::optional<std::string> download_url;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> encryption_key;
  std::optional<std::string> iv;
  std::optional<std::string> ciphertext_hash;
  std::optional<std::string> sticker_provider;
  std::optional<std::string> sticker_remote_id;
  std::optional<std::string> sticker_kind;

  bool operator==(const MediaMetadata&) const = default;

  // A copy without `encryption_key` and `iv`, for transports and telemetry.
  MediaMetadata without_key_material() const;
  bool has_key_material() const { return encryption_key.has_value() || iv.has_value(); }

  // One object, members in declared order; absent optionals are left out.
  void serialize(base::json::Writer& w) const;
  // The object or array form (a required record: null is refused).
  static base::json::Result<MediaMetadata> deserialize(base::json::Reader& r);
  // A whole text; only white space may follow the value.
  static base::json::Result<MediaMetadata> from_json(std::string_view text);
  std::string to_json() const { return base::json::to_json(*this); }
};

// The "media_metadata" member of an event object.
void write_media_metadata_field(base::json::Writer& w, const MediaMetadata& m);

}  // namespace kestrane::core
