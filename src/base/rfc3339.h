#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrane::base {

// A UTC instant with nanosecond precision, years 0000 to 9999.
class UtcDateTime {
 public:
  constexpr UtcDateTime() = default;
  // `nanos` below 1,000,000,000.
  static UtcDateTime from_unix(std::int64_t seconds, std::uint32_t nanos);
  static UtcDateTime from_unix_ms(std::int64_t ms);

  // RFC 3339: "T", "t" or a space between date and time; an optional
  // fraction (digits past the ninth are dropped); the zone "Z", "z", "UTC" in
  // any case, or a "+", "-" or U+2212 offset HH[:]MM (":" and white space may
  // stand between). A text without a zone is refused. The error is one of
  // "input is out of range", "no possible date and time matching input",
  // "input is not enough for unique date and time", "input contains invalid
  // characters", "premature end of input", "trailing input".
  static std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

  // "2024-05-06T07:08:09Z", with ".mmm", ".uuuuuu" or ".nnnnnnnnn" only when
  // the nanoseconds are not zero (the shortest of the three that is exact).
  std::string to_rfc3339() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }

  friend constexpr auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

 private:
  constexpr UtcDateTime(std::int64_t s, std::uint32_t n) : seconds_(s), nanos_(n) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace kestrane::base
