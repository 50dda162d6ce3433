/*
 * Converts between timestamp text and a UTC second count with nanoseconds, by way of day numbers
 * counted from 1970-01-01. Parsing scans left to right and stops at the first syntax error; the
 * date and time ranges are checked only once the whole text is read, and the zone offset is then
 * subtracted to reach UTC. Writing splits the seconds into a day and a time of day and turns the
 * day back into a date. The calendar functions count years from March, which puts the leap day
 * last.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace kestrane::base {

// For 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: year -1
  // falls in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps as unsigned, and the sum still comes out as m - 3. March gives 0 days before the
  // month, April (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era, doe
  // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 of the March-based year are January and February, which belong to the next
  // civil year, hence the `m <= 2` added below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
const std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
const std::int64_t kEndSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay;

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, as it indexes the table; the parser checks that before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads forward over the text. `digits` and `literal` return null on success, else the reason for
// the failure. `peek` does not check for the end, so `done` has to be asked first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  std::string_view rest() const { return s_.substr(i_); }
  void advance(std::size_t n = 1) { i_ += n; }

  // Exactly `n` digits.
  const char* digits(unsigned n, unsigned& out) {
    out = 0;
    for (unsigned k = 0; k < n; ++k) {
      if (done()) return kTooShort;
      char c = peek();
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      advance();
    }
    return nullptr;
  }
  const char* literal(char c) {
    if (done()) return kTooShort;
    if (peek() != c) return kInvalid;
    advance();
    return nullptr;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

UtcDateTime UtcDateTime::from_unix(std::int64_t seconds, std::uint32_t nanos) { return UtcDateTime(seconds, nanos); }

UtcDateTime UtcDateTime::from_unix_ms(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  std::int64_t rem = ms % 1000;
  // The remainder takes the sign of `ms`, while the nanoseconds must count forward: -1 ms becomes
  // second -1 with 999,000,000 ns.
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  return UtcDateTime(s, static_cast<std::uint32_t>(rem) * 1'000'000);
}

std::expected<UtcDateTime, std::string> UtcDateTime::parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  unsigned year, month, day, hour, minute, second;
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };
  if (auto e = sc.digits(4, year)) return fail(e);
  if (auto e = sc.literal('-')) return fail(e);
  if (auto e = sc.digits(2, month)) return fail(e);
  if (auto e = sc.literal('-')) return fail(e);
  if (auto e = sc.digits(2, day)) return fail(e);
  if (sc.done()) return fail(kTooShort);
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return fail(kInvalid);
  sc.advance();
  if (auto e = sc.digits(2, hour)) return fail(e);
  if (auto e = sc.literal(':')) return fail(e);
  if (auto e = sc.digits(2, minute)) return fail(e);
  if (auto e = sc.literal(':')) return fail(e);
  if (auto e = sc.digits(2, second)) return fail(e);

  std::uint32_t nanos = 0;
  if (!sc.done() && sc.peek() == '.') {
    sc.advance();
    unsigned count = 0;
    // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000.
    std::uint32_t scale = 100'000'000;
    while (!sc.done() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(sc.peek() - '0') * scale;
        scale /= 10;
      }
      ++count;
      sc.advance();
    }
    // A point needs at least one digit after it.
    if (count == 0) return fail(sc.done() ? kTooShort : kInvalid);
  }

  // The zone.
  if (sc.done()) return fail(kTooShort);
  std::int64_t offset_seconds = 0;
  char z = sc.peek();
  std::string_view rest = sc.rest();
  if (z == 'Z' || z == 'z') {
    sc.advance();
  } else if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'T' || rest[1] == 't') &&
             (rest[2] == 'C' || rest[2] == 'c')) {
    sc.advance(3);
  } else {
    int sign;
    if (z == '+') {
      sign = 1;
      sc.advance();
    } else if (z == '-') {
      sign = -1;
      sc.advance();
    } else if (rest.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      sign = -1;
      // The sign takes three bytes in UTF-8.
      sc.advance(3);
    } else {
      return fail(kInvalid);
    }
    unsigned oh, om;
    if (auto e = sc.digits(2, oh)) return fail(e);
    while (!sc.done() && (sc.peek() == ':' || is_space(sc.peek()))) sc.advance();
    if (auto e = sc.digits(2, om)) return fail(e);
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    // Widened to a signed type before the sign is applied; an unsigned product with -1 would wrap.
    offset_seconds = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  if (!sc.done()) return fail(kTrailing);

  // A leap second, written as :60, is refused here. The month must pass before `days_in_month` is
  // called.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return fail(kOutOfRange);
  if (day > days_in_month(year, month)) return fail(kOutOfRange);

  std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // A zone ahead of UTC has a positive offset, so 01:00+02:00 is 23:00 UTC on the day before. The
  // year limits below apply to the UTC time: 0000-01-01T00:00:00+01:00 is refused.
  std::int64_t utc = local - offset_seconds;
  // Keep to what the writer can write back: four-digit years.
  if (utc < kMinSeconds || utc >= kEndSeconds) return fail(kOutOfRange);
  return UtcDateTime(utc, nanos);
}

std::string UtcDateTime::to_rfc3339() const {
  std::int64_t days = seconds_ / kSecondsPerDay;
  std::int64_t secs = seconds_ % kSecondsPerDay;
  // Rounds down for times before 1970: second -1 becomes day -1 and 86399, which is 23:59:59 on
  // 1969-12-31.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
  if (nanos_ != 0) {
    // 500,000,000 is written ".500", and 1,500 needs all nine digits, ".000001500".
    if (nanos_ % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos_ / 1'000'000);
    else if (nanos_ % 1000 == 0)
      out += fmt::format(".{:06}", nanos_ / 1000);
    else
      out += fmt::format(".{:09}", nanos_);
  }
  out += 'Z';
  return out;
}

}  // namespace kestrane::base
