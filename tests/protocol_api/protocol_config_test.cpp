/*
 * Drives the configuration rules from one table: each row starts from a fresh valid_config(),
 * edits it with a small function, and gives the exact text validate() must report, or an empty
 * text when the record must pass. A single loop runs the rows, so a new rule needs a new row and
 * no new test body. Rows that sit exactly on a limit, and one that breaks two rules together, fix
 * which bounds are inclusive and which check comes first. A second test pins values of
 * host_default_config() and shows that these defaults alone are refused.
 */
#include "protocol_api/config/protocol_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "protocol_api/error/protocol_error.h"
#include "protocol_api/config_fixture.h"

namespace kestrane::protocol {
namespace {

using std::chrono::milliseconds;
using testing::valid_config;

// The edit lands on a record that is otherwise valid, so a row must set every field its rule
// depends on: the bloom rows that expect an error switch the filter on before zeroing a value.
struct Case {
  const char* name;
  // Takes the record by reference so that the later validate() call sees the edit. std::function
  // accepts both the captureless lambdas and the plain function enable_custody, which one row
  // passes by name.
  std::function<void(ProtocolConfig&)> change;
  // Empty: the record passes. Otherwise the text after "Invalid configuration: ".
  std::string expected;
};

// Custody quotas are judged only while custody is on, so a quota row that expects an error calls
// this first. It also serves as a whole row, to show that the default quotas pass once enabled.
void enable_custody(ProtocolConfig& c) { c.custody.enabled = true; }

// NaN compares false with everything, so a check written as value < 1.0 would let it through. The
// rows using it need a finiteness test, or a condition that asks whether the value is in range.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Infinity satisfies both >= 1.0 and > 0, so a lower bound alone cannot refuse it.
const float kInf = std::numeric_limits<float>::infinity();

// Neighbouring rows show which side of a limit is legal: a global pending queue of 16 equals the
// fixture's per-peer 16 and passes, while 15 is refused. The float rows work at the edge of the
// type: negative zero is not greater than 0, the smallest subnormal is, and 1.0000001f rounds to
// the next float above the allowed 1.0. Texts are compared in full, so rewording a validator
// message means editing its row.
const Case kCases[] = {
    {"defaults pass", [](ProtocolConfig&) {}, ""},
    {"empty app id", [](ProtocolConfig& c) { c.app_id = ""; }, "Invalid app ID: App ID cannot be empty"},
    {"app id reported before initial_ttl",
     [](ProtocolConfig& c) {
       // Two rules are broken together and the result must name the app id, so moving the
       // initial_ttl check ahead of it fails this row.
       c.app_id = "";
       c.initial_ttl = 0;
     },
     "Invalid app ID: App ID cannot be empty"},
    {"empty user id", [](ProtocolConfig& c) { c.user_id = ""; }, "Invalid user ID: User ID cannot be empty"},
    {"initial_ttl 0", [](ProtocolConfig& c) { c.initial_ttl = 0; }, "initial_ttl must be greater than 0"},
    {"no transport",
     [](ProtocolConfig& c) { c.ble_enabled = false; },
     "At least one transport must be enabled"},
    {"nostr alone is a transport",
     [](ProtocolConfig& c) {
       c.ble_enabled = false;
       c.nostr_enabled = true;
     },
     ""},
    {"ack timeout 0", [](ProtocolConfig& c) { c.ack.default_timeout_ms = 0; },
     "ack.default_timeout_ms must be greater than 0"},
    {"ack capacity 0", [](ProtocolConfig& c) { c.ack.max_pending_acks = 0; },
     "ack.max_pending_acks must be greater than 0"},
    {"retry initial 0", [](ProtocolConfig& c) { c.retry.initial_delay_ms = 0; },
     "retry.initial_delay_ms must be greater than 0"},
    {"retry max 0", [](ProtocolConfig& c) { c.retry.max_delay_ms = 0; }, "retry.max_delay_ms must be greater than 0"},
    {"retry initial above max", [](ProtocolConfig& c) { c.retry.initial_delay_ms = c.retry.max_delay_ms + 1; },
     "retry.initial_delay_ms must be <= retry.max_delay_ms"},
    {"retry initial equal max", [](ProtocolConfig& c) { c.retry.initial_delay_ms = c.retry.max_delay_ms; }, ""},
    {"outbox lifetime 0", [](ProtocolConfig& c) { c.retry.outbox_max_lifetime_ms = 0; },
     "retry.outbox_max_lifetime_ms must be in 1..=i64::MAX"},
    {"outbox lifetime negative", [](ProtocolConfig& c) { c.retry.outbox_max_lifetime_ms = -5; },
     "retry.outbox_max_lifetime_ms must be in 1..=i64::MAX"},
    {"pending lifetime 0", [](ProtocolConfig& c) { c.retry.pending_message_max_lifetime_ms = 0; },
     "retry.pending_message_max_lifetime_ms must be greater than 0"},
    {"pending lifetime past i64",
     [](ProtocolConfig& c) {
       // The cast comes before the addition because adding 1 to the signed maximum would overflow.
       // Unsigned, the sum is 9223372036854775808, the first value to be refused.
       c.retry.pending_message_max_lifetime_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
     },
     "retry.pending_message_max_lifetime_ms must be <= i64::MAX"},
    {"backoff 1.0 passes", [](ProtocolConfig& c) { c.retry.backoff_multiplier = 1.0f; }, ""},
    {"backoff 0.99", [](ProtocolConfig& c) { c.retry.backoff_multiplier = 0.99f; },
     "retry.backoff_multiplier must be finite and >= 1.0"},
    {"backoff NaN", [](ProtocolConfig& c) { c.retry.backoff_multiplier = kNaN; },
     "retry.backoff_multiplier must be finite and >= 1.0"},
    {"backoff infinite", [](ProtocolConfig& c) { c.retry.backoff_multiplier = kInf; },
     "retry.backoff_multiplier must be finite and >= 1.0"},
    {"dedup capacity 0", [](ProtocolConfig& c) { c.reliability.dedup.max_tracked_messages = 0; },
     "reliability.dedup.max_tracked_messages must be greater than 0"},
    {"dedup retention 0", [](ProtocolConfig& c) { c.reliability.dedup.retention_time_secs = 0; },
     "reliability.dedup.retention_time_secs must be greater than 0"},
    {"zero bloom values pass without bloom",
     [](ProtocolConfig& c) {
       auto& d = c.reliability.dedup;
       // All four zeros are accepted while the filter is off; the next four rows turn it on and
       // show that each zero is then an error.
       d.bloom_filter_bits = d.bloom_hash_count = d.bloom_filter_count = d.bloom_rotation_secs = 0;
     },
     ""},
    {"bloom bits 0",
     [](ProtocolConfig& c) {
       c.reliability.dedup.use_bloom_filter = true;
       c.reliability.dedup.bloom_filter_bits = 0;
     },
     "reliability.dedup.bloom_filter_bits must be greater than 0"},
    {"bloom hashes 0",
     [](ProtocolConfig& c) {
       c.reliability.dedup.use_bloom_filter = true;
       c.reliability.dedup.bloom_hash_count = 0;
     },
     "reliability.dedup.bloom_hash_count must be greater than 0"},
    {"bloom filters 0",
     [](ProtocolConfig& c) {
       c.reliability.dedup.use_bloom_filter = true;
       c.reliability.dedup.bloom_filter_count = 0;
     },
     "reliability.dedup.bloom_filter_count must be greater than 0"},
    {"bloom rotation 0",
     [](ProtocolConfig& c) {
       c.reliability.dedup.use_bloom_filter = true;
       c.reliability.dedup.bloom_rotation_secs = 0;
     },
     "reliability.dedup.bloom_rotation_secs must be greater than 0"},
    {"require encryption without encryption", [](ProtocolConfig& c) { c.encryption.require_encryption = true; },
     "encryption.require_encryption requires encryption.enabled=true"},
    {"require encryption with encryption",
     [](ProtocolConfig& c) {
       c.encryption.require_encryption = true;
       c.encryption.enabled = true;
     },
     ""},
    {"pending per peer 0", [](ProtocolConfig& c) { c.encryption.pending_queue.max_pending_per_peer = 0; },
     "encryption.pending_queue.max_pending_per_peer must be greater than 0"},
    {"pending global 0", [](ProtocolConfig& c) { c.encryption.pending_queue.max_pending_global = 0; },
     "encryption.pending_queue.max_pending_global must be greater than 0"},
    {"pending global below per peer",
     [](ProtocolConfig& c) { c.encryption.pending_queue.max_pending_global = 15; },
     "encryption.pending_queue.max_pending_global must be >= max_pending_per_peer"},
    {"pending global equal per peer", [](ProtocolConfig& c) { c.encryption.pending_queue.max_pending_global = 16; },
     ""},
    {"pending ttl 0", [](ProtocolConfig& c) { c.encryption.pending_queue.pending_ttl_ms = 0; },
     "encryption.pending_queue.pending_ttl_ms must be greater than 0"},
    {"group size 0", [](ProtocolConfig& c) { c.group.max_group_members = 0; },
     "group.max_group_members must be greater than 0"},
    {"fanout 0", [](ProtocolConfig& c) { c.mesh_relay.fanout = 0; }, "mesh_relay.fanout must be greater than 0"},
    {"max_ttl 0", [](ProtocolConfig& c) { c.mesh_relay.max_ttl = 0; }, "mesh_relay.max_ttl must be greater than 0"},
    {"dense_max_ttl 0", [](ProtocolConfig& c) { c.mesh_relay.dense_max_ttl = 0; },
     "mesh_relay.dense_max_ttl must be greater than 0"},
    {"queue capacity 0", [](ProtocolConfig& c) { c.mesh_relay.queue_capacity = 0; },
     "mesh_relay.queue_capacity must be greater than 0"},
    {"rate NaN", [](ProtocolConfig& c) { c.mesh_relay.rate_per_sec = kNaN; },
     "mesh_relay.rate_per_sec must be finite and greater than 0"},
    {"burst negative zero", [](ProtocolConfig& c) { c.mesh_relay.burst = -0.0f; },
     "mesh_relay.burst must be finite and greater than 0"},
    {"peer rate infinite", [](ProtocolConfig& c) { c.mesh_relay.peer_rate_per_sec = kInf; },
     "mesh_relay.peer_rate_per_sec must be finite and greater than 0"},
    {"peer burst negative", [](ProtocolConfig& c) { c.mesh_relay.peer_burst = -1.0f; },
     "mesh_relay.peer_burst must be finite and greater than 0"},
    {"subnormal rate passes",
     [](ProtocolConfig& c) { c.mesh_relay.rate_per_sec = std::numeric_limits<float>::denorm_min(); }, ""},
    {"bias scale 1.0 passes", [](ProtocolConfig& c) { c.mesh_relay.bias_min_scale = 1.0f; }, ""},
    {"bias scale above 1", [](ProtocolConfig& c) { c.mesh_relay.bias_min_scale = 1.0000001f; },
     "mesh_relay.bias_min_scale must be finite and in (0.0, 1.0]"},
    {"bias scale 0", [](ProtocolConfig& c) { c.mesh_relay.bias_min_scale = 0.0f; },
     "mesh_relay.bias_min_scale must be finite and in (0.0, 1.0]"},
    {"jitter min above max",
     [](ProtocolConfig& c) {
       c.mesh_relay.jitter_min = milliseconds(300);
       c.mesh_relay.jitter_max = milliseconds(250);
     },
     "mesh_relay.jitter_min (300ms) must not exceed mesh_relay.jitter_max (250ms)"},
    {"jitter min equal max", [](ProtocolConfig& c) { c.mesh_relay.jitter_min = c.mesh_relay.jitter_max; }, ""},
    {"jitter plus bias at cut-off",
     [](ProtocolConfig& c) {
       // 4600 + 400 is exactly 5000 and the limit is strict, so the sum is refused. The next row
       // takes one millisecond away, and 4999 passes.
       c.mesh_relay.jitter_max = milliseconds(4600);
       c.mesh_relay.bias_max_handicap = milliseconds(400);
     },
     "mesh_relay.jitter_max + mesh_relay.bias_max_handicap (5000ms) must stay under the 5000ms overdue cut-off, or "
     "every biased forward is abandoned instead of sent"},
    {"jitter plus bias just under",
     [](ProtocolConfig& c) {
       c.mesh_relay.jitter_max = milliseconds(4599);
       c.mesh_relay.bias_max_handicap = milliseconds(400);
     },
     ""},
    {"jitter plus bias saturates",
     [](ProtocolConfig& c) {
       // The sum of two maximum durations does not fit the signed count, so it has to stop at
       // Duration::max(). The expected 9223372036854ms is that maximum, 2^63 - 1 nanoseconds, cut
       // to whole milliseconds. A sum that wrapped to a negative number would look shorter than
       // 5000ms and pass.
       c.mesh_relay.jitter_max = Duration::max();
       c.mesh_relay.bias_max_handicap = Duration::max();
     },
     "mesh_relay.jitter_max + mesh_relay.bias_max_handicap (9223372036854ms) must stay under the 5000ms overdue "
     "cut-off, or every biased forward is abandoned instead of sent"},
    {"activity window 0", [](ProtocolConfig& c) { c.mesh_relay.activity_window = Duration::zero(); },
     "mesh_relay.activity_window must be greater than zero"},
    {"activity forwards 0", [](ProtocolConfig& c) { c.mesh_relay.activity_min_forwards = 0; },
     "mesh_relay.activity_min_forwards must be greater than 0"},
    {"idle windows 0", [](ProtocolConfig& c) { c.mesh_relay.activity_idle_windows = 0; },
     "mesh_relay.activity_idle_windows must be greater than 0"},
    {"custody hold 0 while disabled", [](ProtocolConfig& c) { c.custody.hold_ms = 0; },
     "custody.hold_ms must be greater than 0"},
    {"zero quotas pass while disabled",
     [](ProtocolConfig& c) {
       // Zero quotas are ignored with custody off, unlike custody.hold_ms, which the row above
       // shows is checked even then.
       c.custody.max_entries_per_depositor = c.custody.max_bytes_per_depositor = 0;
       c.custody.max_entries = c.custody.max_bytes = 0;
     },
     ""},
    {"custody defaults pass when enabled", enable_custody, ""},
    {"hold as long as the outbox",
     [](ProtocolConfig& c) {
       enable_custody(c);
       // Seven days in milliseconds, the same as the default outbox lifetime. Equality is refused
       // because the hold must be strictly shorter.
       c.custody.hold_ms = 604'800'000;
     },
     "custody.hold_ms (604800000ms) must be strictly shorter than retry.outbox_max_lifetime_ms (604800000ms): a hold "
     "that outlives the outbox delivers frames whose sender has already reported them failed"},
    {"depositor entries 0",
     [](ProtocolConfig& c) {
       enable_custody(c);
       c.custody.max_entries_per_depositor = 0;
     },
     "custody.max_entries_per_depositor and custody.max_bytes_per_depositor must both be greater than 0 while "
     "custody is enabled: zero is not a smaller quota, it is a store that refuses every deposit"},
    {"depositor bytes below a frame",
     [](ProtocolConfig& c) {
       enable_custody(c);
       // One byte short of the 65536-byte frame ceiling; with the next row this puts the limit at
       // exactly one frame.
       c.custody.max_bytes_per_depositor = 65'535;
     },
     "custody.max_bytes_per_depositor (65535) must admit one replication frame at its ceiling (65536 bytes), or every "
     "deposit is refused as depositor_full"},
    {"depositor bytes one frame",
     [](ProtocolConfig& c) {
       enable_custody(c);
       c.custody.max_bytes_per_depositor = 65'536;
     },
     ""},
    {"total below depositor",
     [](ProtocolConfig& c) {
       enable_custody(c);
       // The per-depositor entry quota keeps its default, which is above 63, so the total is now
       // the smaller of the two.
       c.custody.max_entries = 63;
     },
     "custody.max_entries and custody.max_bytes must each be at least their per-depositor sibling, or the "
     "per-depositor dial can never be reached"},
    {"stranger one side only",
     [](ProtocolConfig& c) {
       enable_custody(c);
       // The stranger entry count keeps its default of zero, so the pair is half set. 70000 bytes
       // would hold a frame, so the byte limit itself is not what fails.
       c.custody.stranger_max_bytes = 70'000;
     },
     "custody.stranger_max_entries and custody.stranger_max_bytes must be both zero (no stranger deposits) or both "
     "greater than 0"},
    {"stranger bytes below a frame",
     [](ProtocolConfig& c) {
       enable_custody(c);
       // Both limits are nonzero, which satisfies the pairing rule; the 1000 bytes then fall short
       // of one frame.
       c.custody.stranger_max_entries = 4;
       c.custody.stranger_max_bytes = 1'000;
     },
     "custody.stranger_max_bytes (1000) must admit one replication frame at its ceiling (65536 bytes), or every "
     "stranger deposit is refused as depositor_full"},
    {"stranger above the total",
     [](ProtocolConfig& c) {
       enable_custody(c);
       // The pair is complete and 70000 bytes hold a frame, so the row gets past both earlier
       // stranger rules and reaches the comparison with the store's totals.
       c.custody.stranger_max_entries = 513;
       c.custody.stranger_max_bytes = 70'000;
     },
     "custody.max_entries and custody.max_bytes must each be at least the stranger tier's dial, or that tier can "
     "never be reached"},
};

TEST(ProtocolConfigValidation, EveryRuleWithItsText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row; a shared record would carry one row's edit into the next.
    ProtocolConfig config = valid_config();
    c.change(config);
    auto r = config.validate();
    if (c.expected.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().display();
      continue;
    }
    // ASSERT leaves the test here if validate() succeeded, because the lines below read an error
    // that a successful result does not hold. The remaining rows are then not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InvalidConfig);
    EXPECT_EQ(r.error().display(), "Invalid configuration: " + c.expected);
    EXPECT_EQ(r.error().code(), "invalid_request");
  }
}

// The table leans on some of these defaults: the row for a hold as long as the outbox writes the
// same 604800000 that is pinned here, so the two change together.
TEST(ProtocolConfigValidation, HandleDefaultsCarryTheFixedValues) {
  const ProtocolConfig c = host_default_config();
  EXPECT_EQ(c.ack.default_timeout_ms, 10'000u);
  EXPECT_EQ(c.ack.max_pending_acks, 1'000u);
  EXPECT_EQ(c.retry.outbox_max_lifetime_ms, 604'800'000);
  EXPECT_EQ(c.reliability.dedup.max_tracked_messages, 5'000u);
  EXPECT_EQ(c.mesh_relay.seen_cache_capacity, 8'192u);
  EXPECT_EQ(c.dors.poor_signal_rssi_dbm, -85);
  EXPECT_TRUE(c.relay.enabled);
  EXPECT_EQ(c.relay.priority, 1);
  EXPECT_EQ(c.relay.min_battery_percent, 30);
  // The host must still supply its own values.
  EXPECT_FALSE(c.validate().has_value());
}

}  // namespace
}  // namespace kestrane::protocol
