#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace kestrane::base {

// A UUID (RFC 9562) as its 16 bytes, most significant first.
class Uuid {
 public:
  using Bytes16 = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes16& bytes) : bytes_(bytes) {}

  // A random version-4 UUID: 122 random bits from the Env's secure source.
  static Uuid new_v4(Env& env);

  // The hyphenated (8-4-4-4-12), simple (32 digits), braced and "urn:uuid:"
  // forms, digits of either case. The error is the reason text, such as
  // "invalid group count: expected 5, found 1".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36 lower-case characters, hyphenated.
  std::string to_string() const;
  static constexpr std::size_t kTextLength = 36;
  // The same characters, into `out`.
  void write_text(char (&out)[kTextLength]) const;

  const Bytes16& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid(); }
  unsigned version() const { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes16 bytes_{};
};

}  // namespace kestrane::base

template <>
struct std::hash<kestrane::base::Uuid> {
  std::size_t operator()(const kestrane::base::Uuid& u) const noexcept {
    std::uint64_t h = 0;
    for (int i = 8; i < 16; ++i) h = (h << 8) | u.bytes()[i];
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
