/*
 * Pins the JSON text that telemetry events encode to, along with their kind numbers, names and
 * transport mappings. Each row of the parameter table wraps one record in a WireEvent, encodes it
 * and compares the text byte for byte; the text is then parsed again and walked to check member
 * order and nulls independently of the expected string. Separate tests push numbers past the
 * encoded ranges, where values must stop at the limit. Changing a key, a number's form or the
 * order of an enum therefore shows up here as a failure.
 */
#include "telemetry/wire_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kestrane::telemetry {
namespace {

using protocol::TransportStatus;

// Every object in the text, nested ones included, has its members in
// ascending byte order and no null member outside an array.
void expect_sorted_without_nulls(const nlohmann::ordered_json& j, bool in_array = false) {
  // This walk needs ordered_json, which keeps members in the order of the text. Plain
  // nlohmann::json sorts its keys, so a wrongly ordered text would pass unnoticed.
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) {
        EXPECT_LT(last, k) << j.dump();
      }
      first = false;
      last = k;
      // `in_array` says that j itself is an array element. Such an object may hold nulls, as a
      // score row does with "signal":null, but an object nested inside it is passed false and is
      // held to the strict rule again.
      if (!in_array) {
        EXPECT_FALSE(v.is_null()) << k << " in " << j.dump();
      }
      expect_sorted_without_nulls(v, false);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) expect_sorted_without_nulls(v, true);
  }
}

MetricsRollup sample_rollup() {
  MetricsRollup r;
  // A whole multiple of the 60 s bucket: 1'700'000'040 / 60 = 28'333'334.
  r.bucket_start_ms = 1'700'000'040'000;
  r.bucket_duration_s = 60;
  r.neighbour_avg = 2;
  r.neighbour_max = 3;
  r.neighbour_p50 = 2;
  // Neither 0.1 nor 1/3 is exact in binary, so the expected 0.10000000149011612 and
  // 0.3333333432674408 show that averages are written at float precision, widened to double for
  // printing.
  r.ack_pending_avg = 0.1;
  r.ack_pending_max = 1;
  r.retry_total_avg = 1.0 / 3.0;
  r.retry_total_max = 4;
  r.retry_critical_max = 1;
  // The slots are ble, wifi_direct, internet and none, in that order. The four values differ, so a
  // swapped slot changes the expected text.
  r.transport_ms = {10, 20, 30, 40};
  r.local_relay_s = 5;
  r.sends_attempted = 7;
  r.sends_succeeded = 6;
  r.sends_failed = 1;
  r.transport_at_end = BucketTransport::WifiDirect;
  return r;
}

// After the signal, the positions are proximity, bandwidth, congestion, energy, reliability, load
// and total. The constants are exact in binary, so they print as short decimals and a mix-up of
// two fields shows in the text.
wire::Score score(WireTransport t, float signal) {
  return wire::Score{t, signal, 0.5f, 0.25f, 0.0f, 1.0f, 0.75f, 0.125f, 2.0f};
}

// `name` also becomes the gtest parameter name, so it must be unique in the table and use only
// letters, digits and underscores.
struct EncodeCase {
  const char* name;
  WireEvent event;
  const char* json;
};

class EncodeTelemetryEvent : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTelemetryEvent, WritesTheDataObject) {
  const auto& c = GetParam();
  const std::string text = encode_telemetry_event(c.event);
  // Comparing text and not parsed values also fixes the number forms, such as 2.0 for an average
  // against 2 for a count.
  EXPECT_EQ(text, c.json);
  expect_sorted_without_nulls(nlohmann::ordered_json::parse(text));
}

// JSON has no literal for infinity or NaN. A routing decision leaves out a winning_score that is
// not finite, while a score row writes null and so keeps its full set of members.
const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// An absent optional, a None transport or an enum code outside its table drops the member instead
// of writing null; inside a score row a None transport is written as null. Zero counters are still
// written, so the empty summary lacks only its ready latency. The summary row gives the escalation
// slots 1 to 6 to fix their order: poor_signal, low_success_rate, retry_threshold, congestion,
// low_ttl, current_unavailable. Its other numbers are the latency 250, duration 90, switches 7,
// escalations 21 and encryptions 8.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EncodeTelemetryEvent,
    ::testing::Values(
        EncodeCase{"delivered", {wire::MessageDeliveredRecord{120, 2, WireTransport::Ble}},
                   R"({"hop_count":2,"latency_ms":120,"transport":"ble"})"},
        EncodeCase{"delivered_without_transport", {wire::MessageDeliveredRecord{5, 0, WireTransport::None}},
                   R"({"hop_count":0,"latency_ms":5})"},
        EncodeCase{"failed", {wire::MessageFailedRecord{"no_route", 3}}, R"({"reason":"no_route","retry_count":3})"},
        EncodeCase{"deferred", {wire::MessageDeferredRecord{"offline \"x\"", 32'767}},
                   R"({"reason":"offline \"x\"","retry_count":32767})"},
        EncodeCase{"relayed", {wire::MessageRelayedRecord{3, 4}}, R"({"hop_count":3,"remaining_ttl":4})"},
        EncodeCase{"promoted", {wire::RelayPromotedRecord{80, 5}}, R"({"battery_level":80,"connection_count":5})"},
        EncodeCase{"promoted_without_battery", {wire::RelayPromotedRecord{std::nullopt, 0}}, R"({"connection_count":0})"},
        EncodeCase{"demoted", {wire::RelayDemotedRecord{"idle"}}, R"({"reason":"idle"})"},
        EncodeCase{"demoted_battery", {wire::RelayDemotedBatteryRecord{12, 20}}, R"({"battery_level":12,"min_required":20})"},
        EncodeCase{"routing_without_scores",
                   {wire::RoutingDecisionRecord{RoutingPhase::Switched, WireTransport::Ble, WireTransport::Internet, 0.5f,
                                          RoutingReason::PoorSignal, std::nullopt}},
                   R"({"from":"ble","phase":"switched","reason_code":"poor_signal","to":"internet","winning_score":0.5})"},
        EncodeCase{"routing_nan_score_no_from",
                   {wire::RoutingDecisionRecord{RoutingPhase::Selected, WireTransport::None, WireTransport::Nostr, kNan,
                                          RoutingReason::InitialSelection, std::nullopt}},
                   R"({"phase":"selected","reason_code":"initial_selection","to":"nostr"})"},
        EncodeCase{"routing_infinite_winning_score",
                   {wire::RoutingDecisionRecord{RoutingPhase::Escalated, WireTransport::Reticulum, WireTransport::WifiDirect,
                                          kInf, RoutingReason::LowSuccessRate, std::nullopt}},
                   R"({"from":"reticulum","phase":"escalated","reason_code":"low_success_rate","to":"wifi_direct"})"},
        EncodeCase{"routing_with_scores",
                   {wire::RoutingDecisionRecord{RoutingPhase::ScoreUpdated, WireTransport::None, WireTransport::None,
                                          std::nullopt, RoutingReason::Congestion,
                                          std::vector<wire::Score>{score(WireTransport::Ble, kInf),
                                                                   score(WireTransport::None, 1.0f)}}},
                   R"({"phase":"score_updated","reason_code":"congestion","scores":[)"
                   R"({"bandwidth":0.25,"congestion":0.0,"energy":1.0,"load":0.125,"proximity":0.5,"reliability":0.75,"signal":null,"total":2.0,"transport":"ble"},)"
                   R"({"bandwidth":0.25,"congestion":0.0,"energy":1.0,"load":0.125,"proximity":0.5,"reliability":0.75,"signal":1.0,"total":2.0,"transport":null}]})"},
        EncodeCase{"routing_codes_outside_their_tables",
                   {wire::RoutingDecisionRecord{static_cast<RoutingPhase>(9), WireTransport::Ble, WireTransport::Ble,
                                          std::nullopt, static_cast<RoutingReason>(11), std::nullopt}},
                   R"({"from":"ble","to":"ble"})"},
        EncodeCase{"state_changed",
                   {wire::TransportStateChanged{WireTransport::Internet, TransportStatus::Connecting,
                                                TransportStatus::Available}},
                   R"({"current":"available","previous":"connecting","transport":"internet"})"},
        EncodeCase{"state_changed_error",
                   {wire::TransportStateChanged{WireTransport::WifiDirect, TransportStatus::Disconnected,
                                                TransportStatus::Error}},
                   R"({"current":"error","previous":"disconnected","transport":"wifi_direct"})"},
        EncodeCase{"capability", {wire::DeviceCapabilityChanged{55, true, 1, 7}},
                   R"({"battery_level":55,"changed_fields":7,"is_charging":true,"relay_role":"relay"})"},
        EncodeCase{"capability_without_battery", {wire::DeviceCapabilityChanged{std::nullopt, false, 0, 2}},
                   R"({"changed_fields":2,"is_charging":false,"relay_role":"regular"})"},
        EncodeCase{"decryption_failed",
                   {wire::MlsDecryptionFailed{MlsContext::Receive, MlsFailureKind::InvalidCiphertext}},
                   R"({"context":"receive","failure_kind":"invalid_ciphertext"})"},
        EncodeCase{"decryption_failed_unknown",
                   {wire::MlsDecryptionFailed{MlsContext::Welcome, MlsFailureKind::Unknown}},
                   R"({"context":"welcome","failure_kind":"unknown"})"},
        EncodeCase{"session_missing", {wire::MlsSessionMissing{MlsContext::SessionLookup}},
                   R"({"context":"session_lookup"})"},
        EncodeCase{"rollup", {sample_rollup()},
                   R"({"ack_pending_avg":0.10000000149011612,"ack_pending_max":1,"bucket_duration_s":60,)"
                   R"("bucket_start_ms":1700000040000,"bytes_received_sum":0,"bytes_sent_sum":0,)"
                   R"("current_transport_at_bucket_end":"wifi_direct","is_local_relay_duration_s":5,)"
                   R"("neighbor_count_avg":2.0,"neighbor_count_max":3,"neighbor_count_p50":2,)"
                   R"("retry_queue_critical_count_max":1,"retry_queue_total_avg":0.3333333432674408,)"
                   R"("retry_queue_total_max":4,"sends_attempted_sum":7,"sends_failed_sum":1,"sends_succeeded_sum":6,)"
                   R"("transport_time_ms":{"ble":10,"internet":30,"none":40,"wifi_direct":20}})"},
        EncodeCase{"empty_summary", {SessionSummary{}},
                   R"({"escalation_reasons":{"congestion":0,"current_unavailable":0,"low_success_rate":0,"low_ttl":0,)"
                   R"("poor_signal":0,"retry_threshold":0},"mls_encryption_used_count":0,"routing_escalations":0,)"
                   R"("routing_switches":0,"session_duration_s":0})"},
        EncodeCase{"summary", {SessionSummary{250, 90, {1, 2, 3, 4, 5, 6}, 7, 21, 8}},
                   R"({"escalation_reasons":{"congestion":4,"current_unavailable":6,"low_success_rate":2,"low_ttl":5,)"
                   R"("poor_signal":1,"retry_threshold":3},"mls_encryption_used_count":8,)"
                   R"("mls_session_ready_latency_p50_ms":250,"routing_escalations":21,"routing_switches":7,)"
                   R"("session_duration_s":90})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The in-memory counters are wider than the encoded ranges, so the encoder must clamp them.
// Wrapping would turn a very large count into a small or negative one that looks like real data.
TEST(EncodeTelemetryEvent, SummaryKindsSaturate) {
  MetricsRollup r;
  // bucket_duration_s is limited to signed 16 bits, the other fields tried here to signed 32. A
  // plain cast of 40'000 would give -25'536.
  r.bucket_duration_s = 40'000;
  r.neighbour_max = std::numeric_limits<std::int64_t>::max();
  r.neighbour_p50 = std::numeric_limits<std::int64_t>::min();
  r.transport_ms[0] = 5'000'000'000;
  r.sends_attempted = std::numeric_limits<std::uint64_t>::max();
  // Members are looked up by key, so sorting does no harm here. On a const json, [] cannot insert
  // a missing member and requires it to exist.
  const auto rollup = nlohmann::json::parse(encode_telemetry_event({r}));
  EXPECT_EQ(rollup["bucket_duration_s"], 32'767);
  EXPECT_EQ(rollup["neighbor_count_max"], 2'147'483'647);
  EXPECT_EQ(rollup["neighbor_count_p50"], -2'147'483'648LL);
  EXPECT_EQ(rollup["transport_time_ms"]["ble"], 2'147'483'647);
  EXPECT_EQ(rollup["sends_attempted_sum"], 2'147'483'647);
  // The same rollup again, now past the lower limit of the 16-bit field.
  r.bucket_duration_s = -40'000;
  EXPECT_EQ(nlohmann::json::parse(encode_telemetry_event({r}))["bucket_duration_s"], -32'768);

  SessionSummary s;
  s.ready_latency_p50_ms = 1LL << 40;
  s.session_duration_s = -(1LL << 40);
  // One past the signed 32-bit maximum, the smallest count that must be clamped. The encryption
  // count below sits exactly on the maximum and must pass unchanged.
  s.routing_switches = 0x8000'0000u;
  s.mls_encryptions = 0x7fff'ffffu;
  s.escalations[0] = 0xffff'ffffu;
  const auto summary = nlohmann::json::parse(encode_telemetry_event({s}));
  EXPECT_EQ(summary["mls_session_ready_latency_p50_ms"], 2'147'483'647);
  EXPECT_EQ(summary["session_duration_s"], -2'147'483'648LL);
  EXPECT_EQ(summary["routing_switches"], 2'147'483'647);
  EXPECT_EQ(summary["mls_encryption_used_count"], 2'147'483'647);
  EXPECT_EQ(summary["escalation_reasons"]["poor_signal"], 2'147'483'647);
}

// The rows stand in the order of the kind numbers, and the index i is the expected number. A new
// kind placed anywhere but at the end shifts those after it, so their rows must move too.
// Default-built records are enough, because kind and name do not depend on field values.
TEST(WireEvent, KindsAndNames) {
  const std::pair<WireEvent, const char*> cases[] = {
      {{wire::MessageDeliveredRecord{}}, "protocol.message.delivered"},
      {{wire::MessageFailedRecord{}}, "protocol.message.failed"},
      {{wire::MessageDeferredRecord{}}, "protocol.message.deferred"},
      {{wire::MessageRelayedRecord{}}, "protocol.message.relayed"},
      {{wire::RelayPromotedRecord{}}, "protocol.relay.promoted"},
      {{wire::RelayDemotedRecord{}}, "protocol.relay.demoted"},
      {{wire::RelayDemotedBatteryRecord{}}, "protocol.relay.demoted_battery"},
      {{wire::RoutingDecisionRecord{}}, "protocol.routing.decision"},
      {{wire::TransportStateChanged{}}, "protocol.transport.state_changed"},
      {{wire::DeviceCapabilityChanged{}}, "protocol.device.capability_changed"},
      {{wire::MlsDecryptionFailed{}}, "mls.decryption_failed"},
      {{wire::MlsSessionMissing{}}, "mls.session_missing"},
      {{MetricsRollup{}}, "mesh_metrics_rollup"},
      {{SessionSummary{}}, "mesh_session_summary"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.name(), cases[i].second);
  }
}

TEST(WireEvent, TransportMappings) {
  EXPECT_EQ(wire_transport_of(core::TransportType::Internet), WireTransport::Internet);
  EXPECT_EQ(wire_transport_of(core::TransportType::Ble), WireTransport::Ble);
  EXPECT_EQ(wire_transport_of(core::TransportType::WifiDirect), WireTransport::WifiDirect);
  EXPECT_EQ(wire_transport_of(core::TransportType::Reticulum), WireTransport::Reticulum);
  EXPECT_EQ(wire_transport_of(core::TransportType::Nostr), WireTransport::Nostr);
  EXPECT_EQ(wire_transport_of(std::nullopt), WireTransport::None);
  // Buckets keep time for ble, wifi_direct and internet only, so time on Reticulum or Nostr counts
  // under None, the same slot as having no transport.
  EXPECT_EQ(bucket_transport_of(WireTransport::Reticulum), BucketTransport::None);
  EXPECT_EQ(bucket_transport_of(WireTransport::Nostr), BucketTransport::None);
  EXPECT_EQ(bucket_transport_of(WireTransport::WifiDirect), BucketTransport::WifiDirect);
  // This key is in camel case, unlike the snake case failure_kind in the encoded event, such as
  // invalid_ciphertext. The two spellings are not interchangeable.
  EXPECT_EQ(mls_failure_kind_key(MlsFailureKind::CryptoFailure), "CryptoFailure");
}

}  // namespace
}  // namespace kestrane::telemetry
