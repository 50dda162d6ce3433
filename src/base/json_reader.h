#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/json_error.h"

namespace kestrane::base::json {

enum class ValueKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// Arrays and objects may nest 127 deep; the 128th level is refused, the
// levels of enclosing records and of skipped values included.
inline constexpr std::size_t kMaxDepth = 128;

// A strict pull reader over one JSON text. Strings and member names must be
// valid UTF-8 (always checked, so text and byte inputs behave alike); numbers
// keep their exact integer range; a byte-order mark is not accepted.
//
// Values are read in document order, so the first fault in the text is the
// one reported. A failed call leaves the reader unusable.
class Reader {
 public:
  explicit Reader(std::string_view input);
  explicit Reader(ByteView input) : Reader(as_chars(input)) {}
  // The reader keeps a view of its input, which must outlive it.
  template <class S>
    requires std::is_same_v<S, std::string> || std::is_same_v<S, Bytes>
  explicit Reader(S&&) = delete;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, which is not consumed.
  Result<ValueKind> peek();
  // Consumes the next value when it is null.
  Result<bool> consume_null();

  Result<void> read_null(std::string_view expected = "unit");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::string> read_string(std::string_view expected = "a string");
  // The same, as a view that lasts until the next call on the reader.
  Result<std::string_view> read_string_view(std::string_view expected = "a string");
  // An integer in [0, max]; fractions and exponents are refused.
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // An integer in [min, max]; fractions and exponents are refused.
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Any number.
  Result<double> read_double(std::string_view expected = "f64");
  // Consumes the next value whatever it is (still checked for syntax).
  Result<void> skip();

  // An object: begin_object, then next_key until it gives nullopt (having
  // consumed the closing brace); each member's value must be read or skipped
  // before the next key is asked for. The key's view lasts until then.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string_view>> next_key();

  // An array: begin_array, then next_element before each element; it gives
  // false after consuming the closing bracket.
  Result<void> begin_array(std::string_view expected);
  Result<bool> next_element();

  // A unit enumeration variant: a string holding one of `names`, or an object
  // whose only member is such a name with the value null. Gives the index.
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> names);

  // The next value when it is an array of byte values written compactly
  // (decimal 0 to 255 without leading zeros, "," between them, no white
  // space), read in one pass; otherwise nothing is consumed and the value is
  // left to the ordinary calls, which report any fault in it.
  std::optional<Bytes> read_plain_bytes();

  // For readers of a whole text: after the value only white space may follow.
  Result<void> finish();

  // The invalid-type error for the next value (which stays unconsumed).
  Error invalid_type(std::string_view expected);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::base::json
