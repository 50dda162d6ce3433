/*
 * Checks how queued events are cut into upload batches and what text each batch carries.
 * cut_batches walks the events in order and starts a new batch when the session changes or the
 * byte budget would be exceeded; write_batch turns one such run into JSON. Batches are appended to
 * `out`, so results of several cuts in a test add up until it is cleared.
 */
#include "telemetry/batch_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fake_env.h"
#include "base/log.h"

namespace kestrane::telemetry {
namespace {

// Bytes 6 and 8 carry the version 4 and variant bits, which makes these well-formed UUIDs; n in
// the first byte tells them apart.
base::Uuid session(std::uint8_t n) {
  base::Uuid::Bytes16 b{};
  b[0] = n;
  b[6] = 0x40;
  b[8] = 0x80;
  return base::Uuid(b);
}

// The 7 is the remaining_ttl that the expected texts below repeat.
QueuedEvent relayed(std::int64_t ts, const base::Uuid& s, std::uint8_t hops = 1) {
  return QueuedEvent{WireEvent{wire::MessageRelayedRecord{hops, 7}}, ts, s};
}

struct BatchFixture : ::testing::Test {
  base::FakeEnv env;
  BatchSettings settings;
  std::vector<QueuedBatch> out;

  // The fixed 1'234 is the cutting time and comes back as created_at_ms, independent of the
  // events' own times.
  void cut(const std::deque<QueuedEvent>& events) { cut_batches(settings, events, 1'234, env, out); }
};

TEST_F(BatchFixture, BatchTextHasItsMembersInOrder) {
  settings.app_version = "2.1.0";
  settings.os = "android";
  settings.os_major = 14;
  cut({relayed(10, session(1)), relayed(11, session(1), 2)});
  ASSERT_EQ(out.size(), 1u);
  const QueuedBatch& b = out[0];
  // ordered_json keeps the members as written; plain json would sort the keys and hide a wrong
  // order.
  const auto j = nlohmann::ordered_json::parse(b.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "session_id", "wire_version", "app_version", "os", "os_major",
                                            "sdk_version", "events"}));
  EXPECT_EQ(j["batch_id"], b.batch_id.to_string());
  EXPECT_EQ(b.batch_id.version(), 4u);
  EXPECT_EQ(j["session_id"], session(1).to_string());
  EXPECT_EQ(j["wire_version"], 1);
  EXPECT_EQ(j["app_version"], "2.1.0");
  EXPECT_EQ(j["os"], "android");
  EXPECT_EQ(j["os_major"], 14);
  EXPECT_EQ(j["sdk_version"], "0.28.0");
  EXPECT_FALSE(b.seq);
  EXPECT_EQ(b.created_at_ms, 1'234);
  EXPECT_EQ(b.event_count, 2u);
  // Elements are written compactly, type, ts_ms, data.
  EXPECT_NE(b.body.find(R"("events":[{"type":"protocol.message.relayed","ts_ms":10,"data":{"hop_count":1,)"
                        R"("remaining_ttl":7}},{"type":"protocol.message.relayed","ts_ms":11,)"),
            std::string::npos)
      << b.body;
}

TEST_F(BatchFixture, DeviceIdOnlyWhenThereIsOne) {
  cut({relayed(1, session(1))});
  settings.device_id = "8f14e45f-ceea-467f-a0b1-2f6d1c0b7a11";
  settings.os = "other";
  cut({relayed(1, session(1))});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].body.find("device_id"), std::string::npos);
  const auto j = nlohmann::ordered_json::parse(out[1].body);
  EXPECT_EQ(j["device_id"], *settings.device_id);
  // Third place, right after batch_id and session_id.
  EXPECT_EQ(std::next(j.begin(), 2).key(), "device_id");
  EXPECT_EQ(j["os"], "other");
  EXPECT_NE(out[0].batch_id, out[1].batch_id);
}

TEST_F(BatchFixture, NoEventsNoBatch) {
  cut({});
  // Calls the writer directly as well, because cut_batches may not reach it when there are no
  // events.
  write_batch(settings, {}, session(1), 0, env, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(BatchFixture, ATinyBudgetGivesEveryEventItsOwnBatch) {
  // One byte is less than the allowance alone, so no event fits. An event too big for the budget
  // is still sent in a batch by itself rather than dropped.
  settings.max_batch_bytes = 1;
  cut({relayed(1, session(1)), relayed(2, session(1)), relayed(3, session(1))});
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto j = nlohmann::json::parse(out[i].body);
    ASSERT_EQ(j["events"].size(), 1u);
    EXPECT_EQ(j["events"][0]["ts_ms"], static_cast<int>(i + 1));
  }
}

TEST_F(BatchFixture, SessionsAreNeverMixed) {
  // The fourth event returns to session 1 but opens a third batch instead of joining the first:
  // just neighbouring events are grouped, which keeps them in order.
  cut({relayed(1, session(1)), relayed(2, session(2)), relayed(3, session(2)), relayed(4, session(1))});
  ASSERT_EQ(out.size(), 3u);
  const std::pair<base::Uuid, std::size_t> expected[] = {{session(1), 1}, {session(2), 2}, {session(1), 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto j = nlohmann::json::parse(out[i].body);
    EXPECT_EQ(j["session_id"], expected[i].first.to_string());
    EXPECT_EQ(j["events"].size(), expected[i].second);
  }
}

TEST_F(BatchFixture, BudgetCountsTheAllowanceAndEachElement) {
  const QueuedEvent e = relayed(1, session(1));
  // Measured with the event writer itself, so the test holds if the element's text changes length.
  const std::uint64_t u = write_raw_event(raw_event_of(e)).size();
  // Exactly two elements fit: 256 + 2u == budget.
  settings.max_batch_bytes = kBatchAllowanceBytes + 2 * u;
  cut({e, e, e});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].event_count, 2u);
  EXPECT_EQ(out[1].event_count, 1u);
  out.clear();
  // One byte less and a pair no longer fits, so the three events split into three batches.
  settings.max_batch_bytes = kBatchAllowanceBytes + 2 * u - 1;
  cut({e, e, e});
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(BatchFixture, DebugLoggingLogsEveryEventOfTheBatch) {
  base::log::CaptureSink capture;
  // The level is opened first, so the empty result after the first cut shows that debug_logging
  // itself holds the events back.
  base::log::set_target_level("kestrane::telemetry", base::log::Level::Debug);
  cut({relayed(5, session(1))});
  EXPECT_TRUE(capture.with_message(kWireEventLogged).empty());
  settings.debug_logging = true;
  cut({relayed(5, session(1)), relayed(6, session(1))});
  const auto logged = capture.with_message(kWireEventLogged);
  // Reset ahead of the assertions: a failing ASSERT leaves the test at once and would leave the
  // level changed for later tests.
  base::log::reset_filter();
  ASSERT_EQ(logged.size(), 2u);
  const base::log::Record& r = logged[0];
  EXPECT_EQ(r.level, base::log::Level::Debug);
  // `out` also holds the batch of the first, unlogged cut, so the logged one is the last.
  EXPECT_EQ(*r.field("batch_id"), out.back().batch_id.to_string());
  EXPECT_EQ(*r.field("session_id"), session(1).to_string());
  EXPECT_EQ(*r.field("event_type"), "protocol.message.relayed");
  EXPECT_EQ(*r.field("ts_ms"), "5");
  EXPECT_EQ(*r.field("data"), R"({"hop_count":1,"remaining_ttl":7})");
}

}  // namespace
}  // namespace kestrane::telemetry
