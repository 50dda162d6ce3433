#pragma once

// One slice of a file in transfer, carrying the whole transfer's identity so
// that any chunk can open a reassembly. The binary form (little-endian, no
// magic or version) is what the system writes; the JSON form is only read.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json_error.h"
#include "file_transfer/file_chunk_decode_error.h"

namespace kestrane::file_transfer {

struct FileChunk {
  // Caps of the binary decoder: they bound what a hostile length can allocate.
  static constexpr std::uint32_t kMaxTextBytes = 4096;
  static constexpr std::uint32_t kMaxDataBytes = 134'217'728;
  // The four u32 lengths, the u64 size and the two u32 counters.
  static constexpr std::size_t kFixedBytes = 32;

  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_index = 0;
  base::Bytes chunk_data;
  std::string file_checksum;  // SHA-256 of the whole file, lower-case hex

  bool operator==(const FileChunk&) const = default;

  // 32 bytes plus the four variable lengths; checks no limit.
  std::size_t encoded_size() const;
  base::Bytes encode_binary() const;
  void encode_binary_into(base::Bytes& out) const;
  // Reads from the start of `bytes`; bytes after the checksum are ignored.
  static std::expected<FileChunk, FileChunkDecodeError> decode_binary(base::ByteView bytes);
  // The object form (all seven members, others skipped) or the array of the
  // seven values; `chunk_data` is strict padded base64.
  static base::json::Result<FileChunk> from_json(std::string_view text);
};

}  // namespace kestrane::file_transfer
