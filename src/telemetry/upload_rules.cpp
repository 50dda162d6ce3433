/*
 * Decides what an upload pass may do and what each answer from the ingest service means, with no
 * I/O and no clock of its own: time and randomness come in as arguments. A pass asks the battery
 * rule, then loops: check that it may continue, drop a stale front batch, build the request,
 * classify the result and apply it. Backoff, halt and last error live in UploadState and outlast
 * the pass; UploadTally covers one pass. Building and applying must concern the same batch,
 * because applying removes whatever is then at the front.
 */
#include "telemetry/upload_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/rfc3339.h"

#ifndef KESTRANE_TELEMETRY_INGEST_HOST
// A host defined by the build takes precedence over this fallback.
#define KESTRANE_TELEMETRY_INGEST_HOST ""
#endif

namespace kestrane::telemetry {
namespace {

namespace json = base::json;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The members of an answer body that the rules read.
struct AnswerBody {
  // Each member stays empty when the body lacks it or gives it another type, so an absent count
  // can be told from a count of 0.
  std::optional<std::uint64_t> accepted;
  std::optional<bool> deduplicated;
  std::optional<std::string> error;
};

// Nothing unless the body is one JSON object.
std::optional<AnswerBody> read_answer_body(std::string_view body) {
  json::Reader r(body);
  AnswerBody out;
  if (!r.begin_object("a map")) return std::nullopt;
  for (;;) {
    auto key = r.next_key();
    // No result at all means malformed input, while a result that holds no key marks the end of
    // the object.
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string name(**key);
    auto kind = r.peek();
    if (!kind) return std::nullopt;
    // The kind is checked before reading, so a member of the wrong type is skipped without
    // spoiling the rest: {"accepted": "5", "deduplicated": true} yields only deduplicated. When a
    // name is repeated, its first usable value wins.
    if (name == "accepted" && *kind == json::ValueKind::Unsigned && !out.accepted) {
      auto v = r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return std::nullopt;
      out.accepted = *v;
    } else if (name == "deduplicated" && *kind == json::ValueKind::Bool && !out.deduplicated) {
      auto v = r.read_bool();
      if (!v) return std::nullopt;
      out.deduplicated = *v;
    } else if (name == "error" && *kind == json::ValueKind::String && !out.error) {
      auto v = r.read_string();
      if (!v) return std::nullopt;
      out.error = std::move(*v);
    } else if (!r.skip()) {
      return std::nullopt;
    }
  }
  // A failure here discards the members already read, so an answer is used whole or not at all.
  if (!r.finish()) return std::nullopt;
  return out;
}

UploadOutcome outcome(UploadOutcome::Kind kind) { return UploadOutcome{kind, std::nullopt, std::nullopt}; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty text does not count as digits, which is what turns away a lone "+" in a Retry-After value.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A fixed-width decimal field.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t width) {
  if (at + width > s.size()) return std::nullopt;
  auto field = s.substr(at, width);
  if (!all_digits(field)) return std::nullopt;
  unsigned v = 0;
  // The error code can be ignored: the field is all digits, and the widest one read in this file,
  // a four-digit year, fits.
  std::from_chars(field.data(), field.data() + field.size(), v);
  return v;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

std::optional<unsigned> month_at(std::string_view s, std::size_t at) {
  if (at + 3 > s.size()) return std::nullopt;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (s.substr(at, 3) == kMonths[i]) return i + 1;
  return std::nullopt;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

struct Clock {
  unsigned hour, minute, second;
};
// "hh:mm:ss" at `at`.
std::optional<Clock> clock_at(std::string_view s, std::size_t at) {
  auto h = digits(s, at, 2), m = digits(s, at + 3, 2), sec = digits(s, at + 6, 2);
  // The fields are tested first because a seconds field that was read proves the text reaches at +
  // 8, which puts both colon positions inside it.
  if (!h || !m || !sec || s[at + 2] != ':' || s[at + 5] != ':') return std::nullopt;
  // A second of 60 is let through for leap seconds; to_unix_ms counts it as the first second of
  // the next minute.
  if (*h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return Clock{*h, *m, *sec};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table unchecked; month_at yields nothing else.
// Example: 6 November 1994 is day 9,075 and 08:49:37 is 31,777 s, so the result is 9,075 *
// 86,400,000 + 31,777,000 = 784,111,777,000.
std::optional<std::int64_t> to_unix_ms(std::int64_t year, unsigned month, unsigned day, const Clock& c) {
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned last = kMonthDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day < 1 || day > last) return std::nullopt;
  std::int64_t days = base::days_from_civil(year, month, day);
  // A year placed from an extreme clock can leave the range of Unix ms.
  constexpr std::int64_t kDayMs = 86'400'000;
  // One whole day is kept free at each end of the range, so adding the time of day to the product
  // below cannot overflow.
  if (days > INT64_MAX / kDayMs - 1 || days < INT64_MIN / kDayMs + 1) return std::nullopt;
  return days * kDayMs + ((static_cast<std::int64_t>(c.hour) * 60 + c.minute) * 60 + c.second) * 1000;
}

}  // namespace

std::string ingest_url(std::string_view host) {
  if (host.empty()) return {};
  return fmt::format("https://{}{}", host, kIngestPath);
}

std::string default_ingest_url() { return ingest_url(KESTRANE_TELEMETRY_INGEST_HOST); }

UploadState make_upload_state(std::string_view api_key, std::string_view app_id, std::string_view sdk_version,
                              std::string_view os_name, std::uint32_t os_major) {
  UploadState state;
  state.authorization = fmt::format("Bearer {}", api_key);
  state.app_id_header = std::string(app_id);
  state.user_agent = fmt::format("kestrane-sdk/{} ({}/{})", sdk_version, os_name, os_major);
  return state;
}

// The body and header values are copied, since the batch stays queued until its answer is applied
// and may be sent again. A resend then carries the same batch id as its Idempotency-Key.
UploadRequest build_upload_request(std::string url, const UploadState& state, const QueuedBatch& batch) {
  UploadRequest request;
  request.url = std::move(url);
  request.headers = {
      {"Authorization", state.authorization},
      {"X-Corvale-App-Id", state.app_id_header},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", batch.batch_id.to_string()},
      {"User-Agent", state.user_agent},
  };
  request.body = batch.body;
  return request;
}

ClassifiedUpload classify_upload_result(const UploadResult& result, std::int64_t now_ms) {
  using Kind = UploadOutcome::Kind;
  // The exchange did not complete, so the batch may or may not have arrived; it is kept for
  // another try.
  if (!result) return {outcome(Kind::Retry), result.error()};
  const auto& response = *result;
  const unsigned status = response.status;
  if (status >= 200 && status <= 299) {
    // An unreadable body does not undo the success: the count stays empty, and
    // apply_upload_outcome then takes the batch's whole event count.
    auto body = read_answer_body(response.body);
    UploadOutcome sent = outcome(Kind::Sent);
    if (body && body->accepted)
      sent.accepted = body->accepted;
    else if (body && body->deduplicated == true)
      sent.accepted = 0;
    return {sent, std::nullopt};
  }
  std::string error = fmt::format("ingest responded {}", status);
  if (status == 401) return {outcome(Kind::Halted), std::move(error)};
  if (status == 403) {
    auto body = read_answer_body(response.body);
    // An absent error member compares unequal, so a bare 403 only halts and keeps the queue. This
    // exact text is what leads to emptying it.
    if (body && body->error == "telemetry_disabled")
      return {outcome(Kind::SwitchedOff), fmt::format("ingest responded 403 ({})", "telemetry_disabled")};
    return {outcome(Kind::Halted), std::move(error)};
  }
  if (status == 408 || (status >= 500 && status <= 599)) return {outcome(Kind::Retry), std::move(error)};
  if (status == 429) {
    UploadOutcome retry = outcome(Kind::Retry);
    if (response.retry_after) retry.retry_after_ms = parse_retry_after_ms(*response.retry_after, now_ms);
    return {retry, std::move(error)};
  }
  // Statuses that no test above names, such as 400 or 413, end here and cost the batch its place
  // in the queue.
  return {outcome(Kind::Rejected), std::move(error)};
}

std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value, std::int64_t now_ms) {
  value = trim_space(value);
  auto number = value.starts_with('+') ? value.substr(1) : value;
  if (all_digits(number)) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec == std::errc() && end == number.data() + number.size()) {
      // Comparing before multiplying keeps the product from wrapping; 120 becomes 120,000.
      if (seconds > static_cast<std::uint64_t>(kI64Max) / 1000) return static_cast<std::uint64_t>(kI64Max);
      return seconds * 1000;
    }
  }
  auto date = parse_http_date_ms(value, now_ms);
  if (!date) return std::nullopt;
  if (*date <= now_ms) return 0;
  // Unsigned subtraction gives the right distance even where the signed difference would overflow;
  // the test above ensures that the date is the later of the two.
  return static_cast<std::uint64_t>(*date) - static_cast<std::uint64_t>(now_ms);
}

// Length and separators pick the form, and once one matches, a bad field ends the parse without
// trying the others. The weekday must be a known name but is not compared with the date.
std::optional<std::int64_t> parse_http_date_ms(std::string_view s, std::int64_t now_ms) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s.substr(3, 2) == ", " && one_of(s.substr(0, 3), kDays) && s[7] == ' ' && s[11] == ' ' &&
      s[16] == ' ' && s.substr(25) == " GMT") {
    auto day = digits(s, 5, 2);
    auto month = month_at(s, 8);
    auto year = digits(s, 12, 4);
    auto clock = clock_at(s, 17);
    if (!day || !month || !year || !clock) return std::nullopt;
    return to_unix_ms(*year, *month, *day, *clock);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && one_of(s.substr(0, 3), kDays) && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' &&
      s[19] == ' ') {
    auto month = month_at(s, 4);
    // asctime pads a one-digit day with a space, so "Nov  6" is read at offset 9 and "Nov 16" at
    // offset 8.
    std::optional<unsigned> day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    auto clock = clock_at(s, 11);
    auto year = digits(s, 20, 4);
    if (!day || !month || !year || !clock) return std::nullopt;
    return to_unix_ms(*year, *month, *day, *clock);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  auto comma = s.find(", ");
  if (comma != std::string_view::npos && one_of(s.substr(0, comma), kLongDays)) {
    // Long day names differ in length, so the fixed offsets count from just after the comma.
    auto rest = s.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT")
      return std::nullopt;
    auto day = digits(rest, 0, 2);
    auto month = month_at(rest, 3);
    auto yy = digits(rest, 7, 2);
    auto clock = clock_at(rest, 10);
    if (!day || !month || !yy || !clock) return std::nullopt;
    // A two-digit year more than 50 years ahead belongs to the century before.
    std::int64_t now_year = 0;
    unsigned m = 0, d = 0;
    base::civil_from_days(now_ms / 86'400'000, now_year, m, d);
    // With the current year 2025, "94" first gives 2094, which is past 2075 and becomes 1994,
    // while "30" stays 2030.
    std::int64_t year = now_year - now_year % 100 + *yy;
    if (year > now_year + 50) year -= 100;
    return to_unix_ms(year, *month, *day, *clock);
  }
  return std::nullopt;
}

std::uint64_t retry_delay_ms(std::optional<std::uint64_t> hint_ms, std::uint32_t attempts, std::uint32_t random) {
  if (hint_ms) return std::min(*hint_ms, kMaxRetryDelayMs);
  // Capping the exponent at 20 keeps the shift in range however high the counter climbs. Three
  // earlier attempts give 8,000 ms plus up to 999; ten give 1,024,000, limited to 900,000 before
  // the jitter is added.
  const std::uint64_t doubling = 1000ULL << std::min<std::uint32_t>(attempts, 20);
  return std::min(doubling, kMaxRetryDelayMs) + random % 1000;
}

std::uint32_t encode_power_word(const BatteryState& state) {
  // The parts occupy separate bits, so adding them acts as a bitwise or: charging at level 80
  // gives 0x10000 + 0x100 + 0x50 = 0x10150.
  return 0x10000u + (state.charging ? 256u : 0u) + (state.level ? *state.level : 0x8000u);
}

std::optional<BatteryState> decode_power_word(std::uint32_t word) {
  if (!(word & 0x10000u)) return std::nullopt;
  BatteryState state;
  state.charging = (word & 0x100u) != 0;
  if (!(word & 0x8000u)) state.level = static_cast<std::uint8_t>(word & 0xFFu);
  return state;
}

std::optional<std::uint8_t> battery_deferral_level(bool forced, std::uint32_t power_word) {
  if (forced) return std::nullopt;
  auto state = decode_power_word(power_word);
  // Whatever is unknown lets the pass go ahead. Unplugged at level 14 defers; level 15 does not.
  if (!state || state->charging || !state->level || *state->level >= kLowBatteryLevel) return std::nullopt;
  return *state->level;
}

bool upload_may_continue(const BatchQueue& queue, const UploadState& state, const UploadTally& tally,
                         std::int64_t now_ms, bool deadline_passed) {
  if (state.halted) return false;
  // The backoff flag may stay set after its time has passed; from retry_not_before_ms itself
  // onwards it no longer blocks.
  if (state.backoff_active && now_ms < state.retry_not_before_ms) return false;
  // Only Sent answers raise this count, so rejected and stale batches do not use up the pass's
  // allowance.
  if (tally.batches_sent >= kMaxBatchesSentPerPass) return false;
  if (deadline_passed) return false;
  return !queue.batches.empty();
}

bool drop_front_if_stale(BatchQueue& queue, UploadTally& tally, std::int64_t now_ms) {
  if (queue.batches.empty()) return false;
  const std::int64_t created = queue.batches.front().created_at_ms;
  // now - created > max age, without overflowing for any pair of times.
  const bool stale = now_ms > created && static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(created) >
                                             static_cast<std::uint64_t>(kMaxBatchAgeMs);
  // A batch exactly at the limit is kept, as is one whose creation time lies ahead of a clock that
  // was set back.
  if (!stale) return false;
  if (auto batch = pop_oldest_batch(queue)) tally.dropped += batch->event_count;
  return true;
}

bool apply_upload_outcome(BatchQueue& queue, UploadState& state, UploadTally& tally, const ClassifiedUpload& answer,
                          std::int64_t now_ms, std::uint32_t random) {
  using Kind = UploadOutcome::Kind;
  // This comes before the switch so that Sent can still clear the text, while the other kinds
  // leave it in place.
  if (answer.last_error) state.last_error = answer.last_error;
  const auto& out = answer.outcome;
  switch (out.kind) {
    case Kind::Sent: {
      if (auto batch = pop_oldest_batch(queue)) {
        tally.sent += batch->event_count;
        tally.accepted += out.accepted.value_or(batch->event_count);
      }
      ++tally.batches_sent;
      state.last_error.reset();
      state.retry_attempts = 0;
      state.backoff_active = false;
      return true;
    }
    case Kind::Rejected: {
      if (auto batch = pop_oldest_batch(queue)) tally.dropped += batch->event_count;
      state.retry_attempts = 0;
      state.backoff_active = false;
      return true;
    }
    case Kind::Retry: {
      const std::uint64_t delay = retry_delay_ms(out.retry_after_ms, state.retry_attempts, random);
      // The delay above uses the counter before this increment, so the first retry waits about 1
      // s. Stopping at the maximum keeps it from wrapping back to short delays.
      if (state.retry_attempts != std::numeric_limits<std::uint32_t>::max()) ++state.retry_attempts;
      state.backoff_active = true;
      // The limit is tested by subtraction, as now_ms + delay could itself overflow.
      state.retry_not_before_ms = now_ms > kI64Max - static_cast<std::int64_t>(delay)
                                      ? kI64Max
                                      : now_ms + static_cast<std::int64_t>(delay);
      return false;
    }
    case Kind::Halted:
      // The queue and the backoff fields are left as they are; from now on upload_may_continue
      // refuses every pass that uses this state.
      state.halted = true;
      return false;
    case Kind::SwitchedOff:
      while (auto batch = pop_oldest_batch(queue)) tally.dropped += batch->event_count;
      state.retry_attempts = 0;
      state.backoff_active = false;
      state.halted = true;
      tally.switched_off = true;
      return false;
  }
  return false;
}

}  // namespace kestrane::telemetry
