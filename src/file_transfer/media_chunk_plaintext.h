#pragma once

// What a sealed chunk message encrypts: a flags byte, the descriptive
// sections its flags announce (chunk 0 only), then the binary chunk running
// to the end. Integers little-endian; sections in a fixed order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/content_type.h"
#include "core/data_purpose.h"
#include "core/media_metadata.h"
#include "core/rich_send_extras.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::file_transfer {

// The descriptive sections of a transfer, as chunk 0 carries them.
struct MediaChunkSections {
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ContentType> content_type;
  std::optional<core::MediaRichExtras> rich;
  std::optional<core::DataPurpose> data_purpose;

  bool operator==(const MediaChunkSections&) const = default;
};

struct MediaChunkPlaintext {
  static constexpr std::uint8_t HAS_MEDIA_METADATA = 0x01;
  static constexpr std::uint8_t HAS_CONTENT_TYPE = 0x02;
  static constexpr std::uint8_t HAS_RICH_EXTRAS = 0x04;
  static constexpr std::uint8_t HAS_DATA_PURPOSE = 0x08;
  static constexpr std::uint32_t kMaxJsonSectionBytes = 262'144;
  static constexpr std::size_t kMaxContentTypeBytes = 255;

  MediaChunkSections sections;
  base::Bytes chunk;  // the binary FileChunk, not yet decoded

  // The envelope version for these sections: 3 with a data purpose, else 2
  // with rich extras, else 1.
  static std::uint8_t envelope_version(const MediaChunkSections& sections);

  // Writes the plaintext at its exact size. A section over its limit is a
  // serialization error ("media metadata length {} exceeds maximum {}
  // (thumbnail too large?)", ...).
  static std::expected<base::Bytes, protocol::ProtocolError> build(const MediaChunkSections& sections,
                                                                   base::ByteView encoded_chunk);
  // Reads the layout; the error is a text for the log ("empty media chunk
  // plaintext", "unknown media chunk flags 0x10", ...). The chunk section may
  // be empty: its own decoder refuses it.
  static std::expected<MediaChunkPlaintext, std::string> parse(base::ByteView plaintext);
};

}  // namespace kestrane::file_transfer
