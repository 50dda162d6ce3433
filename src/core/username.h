#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

inline constexpr std::size_t kMaxUsernameBytes = 64;
inline constexpr std::string_view kUsernameNotNormalized = "username is not in normalized form";

class UsernameError {
 public:
  enum class Kind : std::uint8_t { Empty, TooLong, AddressShaped, ControlOrFormat };

  explicit UsernameError(Kind k, std::size_t length = 0) : kind_(k), length_(length) {}
  Kind kind() const { return kind_; }
  std::size_t length() const { return length_; }  // TooLong: bytes after normalisation
  std::string display() const;
  bool operator==(const UsernameError&) const = default;

 private:
  Kind kind_;
  std::size_t length_;
};

// Full lower-casing, then NFC; refused when empty or all white space, over
// 64 bytes, holding a control or format character, or shaped like an address.
std::expected<std::string, UsernameError> normalize_username(std::string_view text);

// Any character of general category Cc or Cf (the fixed set).
bool has_control_or_format_char(std::string_view text);

// The rule for records that carry a username: a string that is already in
// normalised form.
base::json::Result<std::string> read_normalized_username(base::json::Reader& r);

}  // namespace kestrane::core
