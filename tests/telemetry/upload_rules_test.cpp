/*
 * Checks the rules around an upload attempt: how a status, body and retry header become an outcome
 * and error text, how long to wait, when a low battery puts the upload off, and how the request is
 * built. Clock, attempt number and battery state are passed in as arguments, so the expected
 * values are exact and no test waits. Only the last test builds a real transport, and it hands
 * over nothing but requests that are refused.
 */
#include "telemetry/upload_rules.h"

#include <gtest/gtest.h>

#include "base/fake_env.h"

namespace kestrane::telemetry {
namespace {

using Kind = UploadOutcome::Kind;

constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// No count means the answer held none that could be used, a different outcome from a count of 0.
UploadOutcome sent(std::optional<std::uint64_t> accepted = std::nullopt) { return {Kind::Sent, accepted, std::nullopt}; }
UploadOutcome retry(std::optional<std::uint64_t> hint = std::nullopt) { return {Kind::Retry, std::nullopt, hint}; }
UploadOutcome plain(Kind kind) { return {kind, std::nullopt, std::nullopt}; }

UploadResult answer(std::uint16_t status, std::string body = "", std::optional<std::string> retry_after = {}) {
  return UploadResponse{status, std::move(retry_after), std::move(body)};
}

// `accepted` counts only as a whole number of at least 0: 2.5 leaves the count unknown, and -1
// falls back to `deduplicated`, where true gives 0. An unreadable 2xx body is still Sent, because
// the status settles that. A 403 switches telemetry off only when its JSON `error` is
// telemetry_disabled; the same word as bare text halts instead.
TEST(UploadClassification, StatusRulesTable) {
  struct Case {
    const char* name;
    UploadResult result;
    UploadOutcome outcome;
    std::optional<std::string> last_error;
  } cases[] = {
      {"transport error", std::unexpected(std::string("Timeout was reached")), retry(), "Timeout was reached"},
      {"204 empty", answer(204), sent(), std::nullopt},
      {"200 accepted", answer(200, R"({"accepted":3})"), sent(3), std::nullopt},
      {"200 accepted zero", answer(200, R"({"accepted":0,"deduplicated":true})"), sent(0), std::nullopt},
      {"200 deduplicated", answer(200, R"({"deduplicated":true})"), sent(0), std::nullopt},
      {"200 deduplicated false", answer(200, R"({"deduplicated":false})"), sent(), std::nullopt},
      {"200 negative accepted", answer(200, R"({"accepted":-1,"deduplicated":true})"), sent(0), std::nullopt},
      {"200 fractional accepted", answer(200, R"({"accepted":2.5})"), sent(), std::nullopt},
      {"200 not json", answer(200, "ok"), sent(), std::nullopt},
      {"200 array", answer(200, "[1]"), sent(), std::nullopt},
      {"299", answer(299, R"({"accepted":1})"), sent(1), std::nullopt},
      {"401", answer(401), plain(Kind::Halted), "ingest responded 401"},
      {"403 disabled", answer(403, R"({"error":"telemetry_disabled","x":1})"), plain(Kind::SwitchedOff),
       "ingest responded 403 (telemetry_disabled)"},
      {"403 other error", answer(403, R"({"error":"forbidden"})"), plain(Kind::Halted), "ingest responded 403"},
      {"403 not json", answer(403, "telemetry_disabled"), plain(Kind::Halted), "ingest responded 403"},
      {"408", answer(408), retry(), "ingest responded 408"},
      {"429 seconds", answer(429, "", "120"), retry(120'000), "ingest responded 429"},
      {"429 no header", answer(429), retry(), "ingest responded 429"},
      {"429 unreadable", answer(429, "", "soon"), retry(), "ingest responded 429"},
      {"500", answer(500), retry(), "ingest responded 500"},
      {"599", answer(599), retry(), "ingest responded 599"},
      {"100", answer(100), plain(Kind::Rejected), "ingest responded 100"},
      {"302", answer(302), plain(Kind::Rejected), "ingest responded 302"},
      {"400", answer(400), plain(Kind::Rejected), "ingest responded 400"},
      {"404", answer(404), plain(Kind::Rejected), "ingest responded 404"},
      {"600", answer(600), plain(Kind::Rejected), "ingest responded 600"},
  };
  for (const auto& c : cases) {
    auto got = classify_upload_result(c.result, kNow);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.last_error, c.last_error) << c.name;
  }
  EXPECT_EQ(sent().number(), 0u);
  EXPECT_EQ(plain(Kind::SwitchedOff).number(), 4u);
}

// A date becomes its distance from kNow: 22:15:20 against 22:13:20 gives 120'000. A past date
// gives a wait of 0, while an unreadable value gives no hint at all.
TEST(UploadClassification, RetryAfterValues) {
  // 9'223'372'036'854'775 s still fits the signed range after multiplying by 1'000; one second
  // more does not, and is held at this value instead of wrapping.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"120", 120'000},
      {" +5\t", 5'000},
      {"0", 0},
      {"9223372036854775", 9'223'372'036'854'775'000},
      {"9223372036854776", kMax},     // beyond the signed range once in ms
      {"99999999999999999999", {}},   // not a 64-bit number
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"-5", {}},
      {"1.5", {}},
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120'000},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},  // in the past
      {"Tuesday, 14-Nov-23 22:14:20 GMT", 60'000},
      {"Tue Nov 14 22:13:30 2023", 10'000},
      {"Wed Nov  1 00:00:00 2023", 0},
      {"Tue, 31 Nov 2023 22:15:20 GMT", {}},
      {"Tue, 14 Nov 2023 25:15:20 GMT", {}},
      {"Tue, 14 Foo 2023 22:15:20 GMT", {}},
      {"Tue, 14 Nov 2023 22:15:20 UTC", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after_ms(c.value, kNow), c.ms) << c.value;
}

// The first three forms name the same second. With the clock in 2023, the two-digit year 94 is
// read as 1994, not 2094.
TEST(UploadClassification, HttpDateForms) {
  EXPECT_EQ(parse_http_date_ms("Sun, 06 Nov 1994 08:49:37 GMT", kNow), 784'111'777'000);
  EXPECT_EQ(parse_http_date_ms("Sunday, 06-Nov-94 08:49:37 GMT", kNow), 784'111'777'000);
  EXPECT_EQ(parse_http_date_ms("Sun Nov  6 08:49:37 1994", kNow), 784'111'777'000);
  EXPECT_EQ(parse_http_date_ms("Thu, 29 Feb 2024 00:00:00 GMT", kNow), 1'709'164'800'000);
  EXPECT_FALSE(parse_http_date_ms("Fri, 29 Feb 2023 00:00:00 GMT", kNow));
  // A two-digit year placed from an extreme clock lies past Unix ms: no date, no overflow.
  EXPECT_FALSE(parse_http_date_ms("Sunday, 06-Nov-94 08:49:37 GMT", INT64_MAX));
  EXPECT_FALSE(parse_retry_after_ms("Sunday, 06-Nov-94 08:49:37 GMT", INT64_MAX));
}

// The base is 1'000 ms, doubled per attempt and held at 900'000: attempt 9 gives 512'000, and
// attempt 10 would give 1'024'000. Passing 0 last keeps the added spread out of the loop.
TEST(UploadBackoff, DelaysDoubleToTheCap) {
  const std::uint64_t expected[] = {1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 64'000, 128'000,
                                    256'000, 512'000, 900'000, 900'000};
  for (std::uint32_t a = 0; a < std::size(expected); ++a) EXPECT_EQ(retry_delay_ms(std::nullopt, a, 0), expected[a]) << a;
  EXPECT_EQ(retry_delay_ms(std::nullopt, 0, 1'999), 1'999u);
  // The last argument adds its remainder by 1'000, here 295, after the cap, so a delay can exceed
  // 900'000. The huge attempt number must not overflow the doubling.
  EXPECT_EQ(retry_delay_ms(std::nullopt, 4'294'967'295u, 4'294'967'295u), 900'295u);
  // A hint replaces both the doubling and the spread, but is still capped, so a day's hint waits
  // 15 minutes. A hint of 0 is a hint too and means no wait.
  EXPECT_EQ(retry_delay_ms(120'000, 7, 500), 120'000u);
  EXPECT_EQ(retry_delay_ms(86'400'000, 0, 0), 900'000u);
  EXPECT_EQ(retry_delay_ms(0, 3, 999), 0u);
}

// Only an unforced pass with a known level below 15 and no charging is deferred. The result is the
// level, so 0 must be told from no deferral.
TEST(UploadBattery, DeferralRule) {
  const auto word = [](bool charging, std::optional<std::uint8_t> level) {
    return encode_power_word({charging, level});
  };
  struct Case {
    const char* name;
    bool forced;
    std::uint32_t power;
    std::optional<std::uint8_t> deferred_at;
  } cases[] = {
      {"low, timer pass", false, word(false, 14), 14},
      {"low, forced pass", true, word(false, 14), std::nullopt},
      {"level 15", false, word(false, 15), std::nullopt},
      {"low while charging", false, word(true, 14), std::nullopt},
      {"no state reported", false, 0, std::nullopt},
      {"no level reported", false, word(false, std::nullopt), std::nullopt},
      {"empty battery", false, word(false, 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(battery_deferral_level(c.forced, c.power), c.deferred_at) << c.name;
  // The low byte holds the level, 256 marks charging, 0x8000 an unknown level, and 0x10000 a
  // reported state. That last mark keeps an empty, uncharging battery apart from the word 0, which
  // means nothing was reported.
  EXPECT_EQ(word(true, 50), 0x10000u + 256 + 50);
  EXPECT_EQ(word(false, std::nullopt), 0x18000u);
}

TEST(UploadRequestForm, HeadersInOrderAndBodyUnchanged) {
  auto state = make_upload_state("k3y", "app.one", "0.28.0", "android", 14);
  // Parsed from upper case, yet expected in lower case in the Idempotency-Key header below.
  auto id = base::Uuid::parse("0B1C6A8E-3D4F-4A5B-9C6D-7E8F90A1B2C3");
  QueuedBatch batch{std::nullopt, R"({"batch_id":"x"})", *id, 0, 1};
  auto request = build_upload_request(ingest_url("ingest.example"), state, batch);
  EXPECT_EQ(request.url, "https://ingest.example/v1/events");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer k3y"},
      {"X-Corvale-App-Id", "app.one"},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", "0b1c6a8e-3d4f-4a5b-9c6d-7e8f90a1b2c3"},
      {"User-Agent", "kestrane-sdk/0.28.0 (android/14)"},
  };
  EXPECT_EQ(request.headers, headers);
  EXPECT_EQ(request.body, batch.body);
  EXPECT_EQ(ingest_url(""), "");
}

// The curl poster refuses what it must not send before any connection is made.
TEST(CurlUploadTransport, RefusesRequestsItMustNotSend) {
  auto transport = make_curl_upload_transport();
  UploadRequest plain_http{"http://127.0.0.1:9/v1/events", {}, "{}"};
  auto r1 = transport->send(plain_http);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "the telemetry ingest URL is not an https URL");
  auto r2 = transport->send(UploadRequest{"", {}, "{}"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "no telemetry ingest host is configured");
  // The URL is https so that the header check is what refuses this. Sent as is, the CR LF would
  // end X-A and begin a second header.
  auto r3 = transport->send(UploadRequest{"https://127.0.0.1:9/v1/events", {{"X-A", "a\r\nX-B: b"}}, "{}"});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "an upload header holds bytes that cannot be sent");
}

}  // namespace
}  // namespace kestrane::telemetry
