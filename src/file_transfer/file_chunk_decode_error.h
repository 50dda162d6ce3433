#pragma once

#include <cstdint>
#include <string>

namespace kestrane::file_transfer {

// The binary chunk decoder's refusal. Labels are fixed texts ("u32", "u64",
// "bytes"; "file_id_len", ...; "file_id", "file_name", "checksum").
class FileChunkDecodeError {
 public:
  enum class Kind : std::uint8_t { Truncated, FieldTooLarge, InvalidUtf8 };

  static FileChunkDecodeError truncated(std::string label) { return {Kind::Truncated, std::move(label)}; }
  static FileChunkDecodeError field_too_large(std::string label, std::uint64_t length, std::uint64_t maximum);
  static FileChunkDecodeError invalid_utf8(std::string label, std::string reason);

  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t maximum() const { return maximum_; }
  // "unexpected end of data reading {}", "{} {} exceeds maximum {}", "invalid {} UTF-8: {}".
  std::string display() const;

  bool operator==(const FileChunkDecodeError&) const = default;

 private:
  FileChunkDecodeError(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  Kind kind_;
  std::string label_;
  std::string reason_;
  std::uint64_t length_ = 0;
  std::uint64_t maximum_ = 0;
};

}  // namespace kestrane::file_transfer
