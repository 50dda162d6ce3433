/*
 * Compares the transports and the power state with what the previous call saw, sends the sink a
 * record for each difference, and adds a network sample once the interval has passed. All three
 * parts work from one metrics snapshot and one pair of clock readings taken at the start, so the
 * records of a call agree with each other. The last-seen members are updated along the way and
 * form the baseline of the next call.
 */
#include <algorithm>
#include <set>

#include "protocol/telemetry_hookup.h"
#include "protocol_api/ports/mesh_carrier.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint32_t kRelayBit = 1u << 24;
constexpr std::uint32_t kChargingBit = 1u << 16;

int transport_rank(TransportType t) {
  switch (t) {
    case TransportType::Internet: return 0;
    case TransportType::WifiDirect: return 1;
    case TransportType::Ble: return 2;
    case TransportType::Reticulum: return 3;
    case TransportType::Nostr: return 4;
  }
  return 5;
}

// Bits of the result: 1 for the battery level, 2 for charging, 4 for relaying. The level sits in
// bits 8 to 15 and counts only while bit 0 says there is one. From 0x00005001 (level 80) to
// 0x00014F01 (level 79, charging) the result is 1 | 2 = 3.
std::uint8_t power_change_mask(std::uint32_t before, std::uint32_t now) {
  // With no earlier state every part counts as changed, so the first sample records a full
  // baseline.
  if ((before & 0xff) == kPowerStateNotRecorded) return 7;
  const bool had = before & 1u;
  const bool has = now & 1u;
  const auto level = [](std::uint32_t s) { return (s >> 8) & 0xffu; };
  std::uint8_t mask = 0;
  if ((had && (!has || level(before) != level(now))) || (!had && has)) mask |= 1;
  if ((before & kChargingBit) != (now & kChargingBit)) mask |= 2;
  if ((before & kRelayBit) != (now & kRelayBit)) mask |= 4;
  return mask;
}

}  // namespace

void TelemetryHookup::sample() {
  // The local copy keeps the recorder, and with it the sink reference below, alive for the whole
  // call. Returning here leaves the last-seen state alone, so what changes while recording is off
  // shows up as one difference once it is on again.
  std::shared_ptr<TelemetryRecorder> recorder = recorder_;
  if (!recorder || !recorder->sink || !recorder->enabled || !recorder->enabled->load()) return;
  TelemetrySink& sink = *recorder->sink;
  const std::int64_t at_ms = links_.env.wall_clock_ms();
  const std::uint64_t now_ns = links_.env.monotonic_ns();
  const TransportSnapshot snap = links_.transports.metrics_snapshot();

  // The union of old and new kinds is needed to notice a transport that has left the snapshot; it
  // is compared as Unavailable.
  std::set<TransportType> kinds;
  for (const auto& [k, s] : last_transport_statuses_) kinds.insert(k);
  for (const auto& [k, s] : snap.statuses) kinds.insert(k);
  for (TransportType kind : kinds) {
    const auto before_it = last_transport_statuses_.find(kind);
    const auto now_it = snap.statuses.find(kind);
    const TransportStatus before =
        before_it == last_transport_statuses_.end() ? TransportStatus::Unavailable : before_it->second;
    const TransportStatus now = now_it == snap.statuses.end() ? TransportStatus::Unavailable : now_it->second;
    if (before == now) continue;
    // A kind missing from the snapshot is erased, which the next call reads as Unavailable again,
    // so its loss is recorded once.
    if (now_it != snap.statuses.end())
      last_transport_statuses_[kind] = now;
    else
      last_transport_statuses_.erase(kind);
    dispatch_to_telemetry_sink(sink, TelemetryRecord{TransportStatusChangedRecord{at_ms, kind, before, now}});
    // Nostr relays are reached over the internet, so either kind coming up means uploads can go
    // out.
    const bool internet_backed = kind == TransportType::Internet || kind == TransportType::Nostr;
    if (pipe_ && internet_backed && now == TransportStatus::Available) {
      if (pipe_->runs_without_worker())
        pipe_->flush(kUploadCauseConnectivity);
      else
        pipe_->request_upload(kUploadCauseConnectivity);
    }
  }

  const std::optional<TransportType> last = links_.transports.last_transport();
  const BatteryReading reading = battery_reading_for(last, snap.metrics);
  const MeshCarrier* carrier = links_.modules.mesh_carrier();
  const bool relaying = carrier && carrier->is_relay();
  const std::uint32_t state = reading.packed() | (relaying ? kRelayBit : 0u);
  const std::uint8_t mask = power_change_mask(last_power_state_, state);
  last_power_state_ = state;
  if (mask != 0) dispatch_to_telemetry_sink(sink, TelemetryRecord{PowerStateChangedRecord{at_ms, mask, state}});

  // Without an interval there are no network samples, though the changes above are still recorded.
  if (!recorder->sampling_interval) return;
  // A negative interval becomes 0 before the cast, which would otherwise turn it into a huge wait;
  // 0 samples at every call.
  const auto interval = static_cast<std::uint64_t>(std::max<std::int64_t>(recorder->sampling_interval->count(), 0));
  if (last_network_sample_at_ns_ &&
      (now_ns > *last_network_sample_at_ns_ ? now_ns - *last_network_sample_at_ns_ : 0) < interval)
    return;
  NetworkSampleRecord sample;
  for (const auto& [kind, metrics] : snap.metrics) sample.transports.emplace_back(kind, metrics);
  std::stable_sort(sample.transports.begin(), sample.transports.end(),
                   [](const auto& a, const auto& b) { return transport_rank(a.first) < transport_rank(b.first); });
  sample.retries = links_.send_road.retries().stats();
  sample.dedup = links_.seen.stats();
  last_network_sample_at_ns_ = now_ns;
  sample.at_ms = at_ms;
  sample.pending_acks = links_.send_road.acks().pending_count();
  sample.known_peers = links_.peers.known_peers().size();
  sample.is_relay = relaying;
  sample.last_transport = last ? static_cast<std::uint8_t>(*last) : 255;
  dispatch_to_telemetry_sink(sink, TelemetryRecord{std::move(sample)});
}

}  // namespace kestrane::protocol
