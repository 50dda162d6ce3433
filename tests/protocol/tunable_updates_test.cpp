/*
 * Checks that settings can be changed on a live core: a bad value is refused with the text of the
 * rule it breaks, and a good one reaches both the stored config and the part that uses it. Most
 * updates start from a copy of the current settings, change one field and hand the whole copy
 * back. The later tests make sure that work already in flight survives such a change, first on the
 * real tables and then through the core.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/tunable_updates.h"
#include "protocol_fakes.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace kestrane::protocol {
namespace {

using testing::make_id;

RetryConfig retry_of(const ProtocolConfig& c) { return c.retry; }

TEST(TunableUpdates, RefusalsCarryTheFirstFailingRuleAndChangeNothing) {
  testing::CoreFixture f;
  const ProtocolConfig before = f.core->owners().config;
  // Both arguments are zero, yet the error names only the time-out: the first broken rule is
  // reported and the rest are not listed.
  auto ack = f.core->owners().tunables.update_ack_config(0, 0);
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().display(), "Invalid configuration: ack.default_timeout_ms must be greater than 0");

  struct Case {
    const char* name;
    std::function<void(RetryConfig&)> change;
    const char* message;  // nullptr: accepted
  };
  // Limits are tested from both sides: 5000 over 1000 is refused but 1000 over 1000 passes, and
  // 0.999 is refused but 1.0 passes. NaN and infinity need their own finite check, since NaN < 1.0
  // is false and infinity is >= 1.0, so a plain comparison would let both through.
  const std::vector<Case> cases = {
      {"initial above max", [](RetryConfig& r) { r.initial_delay_ms = 5000, r.max_delay_ms = 1000; },
       "retry.initial_delay_ms must be <= retry.max_delay_ms"},
      {"equal delays", [](RetryConfig& r) { r.initial_delay_ms = 1000, r.max_delay_ms = 1000; }, nullptr},
      {"backoff below one", [](RetryConfig& r) { r.backoff_multiplier = 0.999f; },
       "retry.backoff_multiplier must be finite and >= 1.0"},
      {"backoff NaN", [](RetryConfig& r) { r.backoff_multiplier = std::nanf(""); },
       "retry.backoff_multiplier must be finite and >= 1.0"},
      {"backoff infinite", [](RetryConfig& r) { r.backoff_multiplier = std::numeric_limits<float>::infinity(); },
       "retry.backoff_multiplier must be finite and >= 1.0"},
      {"backoff one", [](RetryConfig& r) { r.backoff_multiplier = 1.0f; }, nullptr},
      {"no retries, paced", [](RetryConfig& r) { r.max_retries = 0, r.pacing_enabled = true; }, nullptr},
      {"pending lifetime zero", [](RetryConfig& r) { r.pending_message_max_lifetime_ms = 0; },
       "retry.pending_message_max_lifetime_ms must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the copy taken at the top, so a change accepted in one case does
    // not leak into the next.
    RetryConfig r = retry_of(before);
    c.change(r);
    auto out = f.core->owners().tunables.update_retry_config(r);
    if (!c.message) {
      EXPECT_TRUE(out);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), std::string("Invalid configuration: ") + c.message);
  }
  auto dedup = f.core->owners().tunables.update_dedup_config(0, 10);
  ASSERT_FALSE(dedup);
  EXPECT_EQ(dedup.error().display(),
            "Invalid configuration: reliability.dedup.max_tracked_messages must be greater than 0");
  EXPECT_EQ(f.core->owners().config.ack.default_timeout_ms, before.ack.default_timeout_ms);
}

TEST(TunableUpdates, DedupUpdatesAreExactAndSavedAgain) {
  testing::CoreFixture f;
  const std::uint32_t changes = f.core->owners().seen.changes();
  ASSERT_TRUE(f.core->owners().tunables.update_dedup_config(500, 60));
  ASSERT_TRUE(f.factory.dedup->config);
  EXPECT_FALSE(f.factory.dedup->config->use_bloom_filter);
  EXPECT_EQ(f.factory.dedup->config->bloom_filter_bits, 1'048'576u);
  EXPECT_EQ(f.core->owners().config.reliability.dedup.max_tracked_messages, 500u);
  EXPECT_EQ(f.core->owners().seen.changes(), changes + 1);
}

TEST(TunableUpdates, RelayPriorityKeepsTheOtherSettings) {
  testing::CoreFixture f;
  RelayConfig r = f.core->owners().config.relay;
  r.priority = static_cast<std::uint8_t>(RelayPriority::High);
  ASSERT_TRUE(f.core->owners().tunables.apply_relay_config(r));
  EXPECT_EQ(f.core->owners().config.relay.min_battery_percent, 30u);
  EXPECT_TRUE(f.core->owners().config.relay.enabled);
  // The upper end of the battery percentage is not checked here: 255 is accepted, although it is
  // above 100.
  r.min_battery_percent = 255;
  EXPECT_TRUE(f.core->owners().tunables.apply_relay_config(r));
}

// The real tables: what was in flight before an update still times out and
// is retried afterwards.
TEST(TunableUpdates, MessagesInFlightKeepTheirBookkeeping) {
  auto env = std::make_shared<base::FakeEnv>();
  reliability::AckManager acks(env, 1'000, 10);
  ASSERT_TRUE(acks.track(make_id(1)));
  // The new time-out applies only to ids tracked from now on. Id 1 keeps its 1,000 ms and is due
  // exactly when the clock has moved by 1,000, while id 2, tracked later, gets 60,000.
  acks.reconfigure(60'000, 2);
  EXPECT_EQ(acks.pending_count(), 1u);
  env->advance_ms(1'000);
  EXPECT_EQ(acks.collect_timeouts().size(), 1u);  // the time-out it was tracked with
  ASSERT_TRUE(acks.track(make_id(2)));
  EXPECT_EQ(acks.get(make_id(2))->timeout_ms, 60'000u);

  RetryConfig r = testing::valid_config().retry;
  reliability::RetryQueue retries(env, r);
  retries.schedule_with_backoff(testing::make_message(3), 0);
  RetryConfig slower = r;
  // The longer first delay must not move a retry that is already queued. If reconfigure worked out
  // its due time afresh, the message would not be due after the old first delay, provided that the
  // maximum is larger than that delay.
  slower.initial_delay_ms = r.max_delay_ms;
  retries.reconfigure(slower);
  EXPECT_EQ(retries.size(), 1u);
  env->advance_ms(static_cast<std::int64_t>(r.initial_delay_ms));
  EXPECT_TRUE(retries.take_due());
}

TEST(TunableUpdates, TheCoreKeepsPendingAcksAndRetriesAcrossAnUpdate) {
  testing::CoreFixture f;
  f.factory.acks->track(make_id(1));
  f.factory.retries->schedule_with_backoff(testing::make_message(2), 0);
  ASSERT_TRUE(f.core->owners().tunables.update_ack_config(5'000, 10));
  RetryConfig r = f.core->owners().config.retry;
  // Raising the maximum by one is a real change that cannot break the rule that the first delay
  // stays within it.
  r.max_delay_ms = r.max_delay_ms + 1;
  ASSERT_TRUE(f.core->owners().tunables.update_retry_config(r));
  // The entries were put in through the factory's fakes and are counted through the core, so a
  // count of one shows that the tables were reconfigured in place and not swapped for empty ones.
  EXPECT_EQ(f.core->owners().send_road.acks().pending_count(), 1u);
  EXPECT_EQ(f.core->owners().send_road.retries().size(), 1u);
  EXPECT_EQ(f.factory.retries->config().max_delay_ms, r.max_delay_ms);
  EXPECT_EQ(f.core->owners().config.ack.default_timeout_ms, 5'000u);
}

}  // namespace
}  // namespace kestrane::protocol
