// The curl poster against a real TLS server on the loopback, under the flush
// pass: what arrives, what is refused before anything is sent, and how the
// answers that ask for a retry and a dropped connection are taken.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fake_env.h"
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/protocol_event.h"
#include "telemetry/loopback_https_server.h"
#include "telemetry/telemetry_pipe.h"
#include "telemetry/test_config.h"
#include "telemetry/upload_transport.h"

namespace kestrane::telemetry {
namespace {

using testing::LoopbackHttpsServer;
using testing::ScriptedAnswer;
using testing::TestAuthority;

struct HttpsUploadTest : ::testing::Test {
  TestAuthority authority{"kestrane test CA"};
  LoopbackHttpsServer server{authority.issue("DNS:localhost,IP:127.0.0.1")};
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();

  std::shared_ptr<TelemetryPipe> start_pipe(std::uint64_t max_batch_bytes = 65'536) {
    TelemetryConfig c = testing::valid_config();
    c.max_batch_bytes = max_batch_bytes;
    auto pipe = TelemetryPipe::start(c, AppState::Foreground, env, std::nullopt, ScrubSecret{},
                                     UploadService{make_curl_upload_transport(CurlTrust{authority.cert_pem()}),
                                                   server.url()});
    EXPECT_TRUE(pipe.has_value());
    return pipe ? *pipe : nullptr;
  }

  // Events numbered by their retry count, so their order shows in the batches.
  static void record_numbered(TelemetryPipe& pipe, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      protocol::event::MessageDeferred e;
      e.reason = "offline";
      e.retry_count = i;
      (void)pipe.tap().sink()->record_event(protocol::ProtocolEvent(e));
    }
  }

  std::int64_t retry_delay_ms(TelemetryPipe& pipe) const {
    auto u = base::lock_or_recover(pipe.shared()->upload);
    EXPECT_TRUE(u->backoff_active);
    return u->retry_not_before_ms - env->wall_clock_ms();
  }
};

TEST_F(HttpsUploadTest, BatchesArriveWholeAndInOrder) {
  auto pipe = start_pipe(700);
  record_numbered(*pipe, 24);
  ASSERT_TRUE(pipe->flush_blocking(10'000));
  const auto got = server.take_requests();
  ASSERT_GE(got.size(), 2u) << "the events make several batches";
  std::vector<std::uint32_t> numbers;
  std::set<std::string> keys;
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/events");
    EXPECT_EQ(r.header("Authorization"), "Bearer key-123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["batch_id"], r.header("Idempotency-Key"));
    keys.insert(r.header("Idempotency-Key"));
    for (const auto& e : body["events"]) numbers.push_back(e["data"]["retry_count"].get<std::uint32_t>());
  }
  EXPECT_EQ(keys.size(), got.size()) << "each batch under its own key";
  std::vector<std::uint32_t> expected(24);
  for (std::uint32_t i = 0; i < 24; ++i) expected[i] = i;
  EXPECT_EQ(numbers, expected);
  const TelemetryStats s = pipe->stats();
  EXPECT_EQ(s.sent_events, 24u);
  EXPECT_EQ(s.accepted_events, 24u);
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_TRUE(pipe->shutdown(std::chrono::seconds(3)));
}

// A 429's Retry-After sets the retry time; a 5xx's is not read, and neither
// is anything from a connection dropped before its answer: both wait the
// first computed backoff (1 s plus up to 999 ms). The batch stays at the
// head and its retry carries the same body under the same key.
TEST_F(HttpsUploadTest, RetryAnswersAndADroppedConnectionKeepTheBatch) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::int64_t min_delay_ms, max_delay_ms;
    const char* error;  // null: the exchange's own text
  };
  const Case cases[] = {
      {"429 with Retry-After", {429, {{"Retry-After", "120"}}, "", false}, 120'000, 120'000, "ingest responded 429"},
      {"503 with Retry-After", {503, {{"Retry-After", "120"}}, "", false}, 1'000, 1'999, "ingest responded 503"},
      {"dropped connection", {200, {}, "", true}, 1'000, 1'999, nullptr},
  };
  for (const Case& c : cases) {
    server.answer_next(c.answer);
    auto pipe = start_pipe();
    record_numbered(*pipe, 3);
    ASSERT_TRUE(pipe->flush_blocking(10'000)) << c.name;
    const auto first = server.take_requests();
    ASSERT_EQ(first.size(), 1u) << c.name;
    const std::int64_t delay = retry_delay_ms(*pipe);
    EXPECT_GE(delay, c.min_delay_ms) << c.name;
    EXPECT_LE(delay, c.max_delay_ms) << c.name;
    TelemetryStats s = pipe->stats();
    EXPECT_EQ(s.sent_events, 0u) << c.name;
    ASSERT_TRUE(s.last_error.has_value()) << c.name;
    if (c.error)
      EXPECT_EQ(*s.last_error, c.error) << c.name;
    else
      EXPECT_FALSE(s.last_error->starts_with("ingest responded")) << c.name << ": " << *s.last_error;

    ASSERT_TRUE(pipe->flush_blocking(10'000)) << c.name;
    EXPECT_TRUE(server.take_requests().empty()) << c.name << ": nothing before the retry time";
    env->advance_ms(delay);
    ASSERT_TRUE(pipe->flush_blocking(10'000)) << c.name;
    const auto retried = server.take_requests();
    ASSERT_EQ(retried.size(), 1u) << c.name;
    EXPECT_EQ(retried[0].body, first[0].body) << c.name;
    EXPECT_EQ(retried[0].header("Idempotency-Key"), first[0].header("Idempotency-Key")) << c.name;
    s = pipe->stats();
    EXPECT_EQ(s.sent_events, 3u) << c.name;
    EXPECT_FALSE(s.last_error.has_value()) << c.name;
    EXPECT_TRUE(pipe->shutdown(std::chrono::seconds(3))) << c.name;
  }
}

// A certificate the poster cannot verify ends the exchange before any
// request is written.
TEST_F(HttpsUploadTest, UnverifiedCertificatesAreRefused) {
  TestAuthority rogue{"another CA"};
  LoopbackHttpsServer rogue_server{rogue.issue("DNS:localhost,IP:127.0.0.1")};
  LoopbackHttpsServer misnamed_server{authority.issue("DNS:ingest.invalid")};
  struct Case {
    const char* name;
    CurlTrust trust;
    LoopbackHttpsServer& to;
  };
  const Case cases[] = {
      {"the default store only", CurlTrust{}, server},
      {"issued by a CA not trusted", CurlTrust{authority.cert_pem()}, rogue_server},
      {"named for another host", CurlTrust{authority.cert_pem()}, misnamed_server},
  };
  for (const Case& c : cases) {
    auto poster = make_curl_upload_transport(c.trust);
    auto r = poster->send(UploadRequest{c.to.url(), {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << c.name << ": " << r.error();
    EXPECT_TRUE(c.to.take_requests().empty()) << c.name;
  }
  auto trusted = make_curl_upload_transport(CurlTrust{authority.cert_pem()});
  auto ok = trusted->send(UploadRequest{server.url(), {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace kestrane::telemetry
