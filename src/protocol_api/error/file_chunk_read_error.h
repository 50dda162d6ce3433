/*
 * Holds one read failure as a kind plus the field name, with a reason or a value and limit where
 * the kind has them.
 */
#pragma once

#include <cstdint>
#include <string>

namespace kestrane::protocol {

// The binary file-chunk reader's refusal.
class FileChunkReadError {
 public:
  enum class Kind : std::uint8_t { UnexpectedEnd, ExceedsMaximum, InvalidUtf8 };

  static FileChunkReadError unexpected_end(std::string field);
  static FileChunkReadError exceeds_maximum(std::string field, std::uint64_t value, std::uint64_t limit);
  static FileChunkReadError invalid_utf8(std::string field, std::string reason);

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  // Private, so new errors come from the factories, which fill the details belonging to the kind.
  FileChunkReadError(Kind kind, std::string field) : kind_(kind), field_(std::move(field)) {}
  Kind kind_;
  std::string field_;
  std::string reason_;
  std::uint64_t value_ = 0;
  std::uint64_t limit_ = 0;
};

}  // namespace kestrane::protocol
