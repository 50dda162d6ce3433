#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrane::base::json {

// A failed JSON read. Record-level texts ("missing field `x`", ...) are fixed
// by the formats they belong to; syntax errors add their line and column.
class Error {
 public:
  enum class Category : std::uint8_t {
    Syntax,  // malformed JSON, trailing characters, nesting too deep
    Eof,     // the input ended inside a value
    Data,    // well-formed JSON that does not fit the record
  };

  Error(Category category, std::string message) : category_(category), message_(std::move(message)) {}

  Category category() const { return category_; }
  const std::string& display() const { return message_; }

  bool operator==(const Error&) const = default;

  // A complete text of the caller's, shown unchanged.
  static Error custom(std::string message) { return Error(Category::Data, std::move(message)); }
  // "invalid type: {unexpected}, expected {expected}"
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  // "invalid value: {unexpected}, expected {expected}"
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  // "invalid length {len}, expected {expected}"
  static Error invalid_length(std::size_t len, std::string_view expected);
  // "missing field `{name}`"
  static Error missing_field(std::string_view name);
  // "duplicate field `{name}`"
  static Error duplicate_field(std::string_view name);
  // "unknown variant `{name}`, expected {one of `a`, `b`, `c` | `a` or `b` | `a`}"
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);

 private:
  Category category_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// The texts the record readers share.
inline constexpr std::string_view kTrailingCharacters = "trailing characters";

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (the expected part of an
// unknown-variant error).
std::string one_of(std::span<const std::string_view> names);

}  // namespace kestrane::base::json
