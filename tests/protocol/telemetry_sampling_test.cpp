/*
 * Checks what one telemetry sample records as transports, power and relay role change. The fixture
 * attaches a collecting sink and a pipe that notes upload requests; a test then alters the fake
 * state, calls sample() itself and reads the sink. Samples are compared with the state seen
 * before, so the order of changes and calls decides what is recorded. Network samples also depend
 * on the fake clock.
 */
#include <gtest/gtest.h>

#include "protocol_fakes.h"

namespace kestrane::protocol {
namespace {

class Sink final : public TelemetrySink {
 public:
  void record(const TelemetryRecord& r) override { records.push_back(r); }
  bool record_event(const ProtocolEvent&) override { return true; }
  // Picks one kind of record out of the mixed list, in the order recorded. The result is a copy,
  // so it has to be fetched again after a further sample.
  template <class R>
  std::vector<R> of() const {
    std::vector<R> out;
    for (const auto& r : records)
      if (const R* x = std::get_if<R>(&r.value)) out.push_back(*x);
    return out;
  }
  std::vector<TelemetryRecord> records;
};

class Pipe final : public TelemetryUploader {
 public:
  bool runs_without_worker() const override { return inline_worker; }
  void flush(std::uint8_t c) override { flushes.push_back(c); }
  void request_upload(std::uint8_t c) override { requests.push_back(c); }
  bool inline_worker = false;
  std::vector<std::uint8_t> flushes, requests;
};

struct SamplingFixture : testing::CoreFixture {
  // The members below have their initialisers run before this body, so the sink, pipe and recorder
  // exist by the time they are wired together. The interval is set here because the 60-second test
  // counts on it.
  SamplingFixture() {
    ble = &add_transport(TransportType::Ble, TransportStatus::Unavailable);
    recorder->sink = sink;
    recorder->enabled->store(true);
    recorder->sampling_interval = std::chrono::seconds(60);
    core->owners().telemetry.attach(pipe, recorder, std::make_shared<TelemetryDispatch>());
  }
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::shared_ptr<TelemetryRecorder> recorder = std::make_shared<TelemetryRecorder>();
  testing::FakeTransportLink* ble = nullptr;
};

TEST(TelemetrySampling, NothingWhileSwitchedOff) {
  SamplingFixture f;
  f.recorder->enabled->store(false);
  // A change that would be recorded if telemetry were on, so the empty sink shows that the switch
  // stops status and network records alike.
  f.ble->status_value = TransportStatus::Available;
  f.core->owners().telemetry.sample();
  EXPECT_TRUE(f.sink->records.empty());
}

TEST(TelemetrySampling, StatusChangesAndConnectivityWakeUp) {
  SamplingFixture f;
  f.core->owners().telemetry.sample();  // enabling recorded the present state: only the first sample
  EXPECT_TRUE(f.sink->of<TransportStatusChangedRecord>().empty());
  EXPECT_EQ(f.sink->of<NetworkSampleRecord>().size(), 1u);

  f.ble->status_value = TransportStatus::Available;
  auto& internet = f.add_transport(TransportType::Internet);
  f.core->owners().telemetry.sample();
  auto changes = f.sink->of<TransportStatusChangedRecord>();
  // Both changes fall in one sample and come out Internet first, although BLE was added and
  // changed earlier. Internet was not there before, and its previous status counts as Unavailable.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].kind, TransportType::Internet);
  EXPECT_EQ(changes[0].previous, TransportStatus::Unavailable);
  EXPECT_EQ(changes[1].kind, TransportType::Ble);
  EXPECT_EQ(f.pipe->requests, std::vector<std::uint8_t>{8});  // Internet woke the pipe, BLE did not

  // A transport that disappears is recorded once as Unavailable.
  internet.status_value = TransportStatus::Disconnected;
  // Three samples add two records: Disconnected is the third change and the removal the fourth.
  // The last sample finds the transport still gone and adds nothing.
  f.core->owners().telemetry.sample();
  f.core->owners().transports.remove_transport(TransportType::Internet);
  f.core->owners().telemetry.sample();
  f.core->owners().telemetry.sample();
  changes = f.sink->of<TransportStatusChangedRecord>();
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[3].previous, TransportStatus::Disconnected);
  EXPECT_EQ(changes[3].current, TransportStatus::Unavailable);
}

TEST(TelemetrySampling, PowerStateMasks) {
  SamplingFixture f;
  f.ble->status_value = TransportStatus::Available;
  f.core->owners().transports.set_power_state(50, false);
  f.core->owners().telemetry.sample();
  // Reads the sink afresh at each call and leaves out the transport and network records that the
  // same samples produce.
  auto power = [&] { return f.sink->of<PowerStateChangedRecord>(); };
  ASSERT_EQ(power().size(), 1u);
  EXPECT_EQ(power().back().change_mask, 1);  // a reading appeared
  f.core->owners().transports.set_power_state(49, false);
  f.core->owners().telemetry.sample();
  EXPECT_EQ(power().back().change_mask, 1);
  f.core->owners().transports.set_power_state(49, true);
  f.core->owners().telemetry.sample();
  EXPECT_EQ(power().back().change_mask, 2);
  // Set directly on the relay state, with no promotion run, as sample() reads the role from there.
  f.relay_module->relay_state().role().is_relay = true;
  f.core->owners().telemetry.sample();
  EXPECT_EQ(power().back().change_mask, 4);
  // The byte 0x31 is 49, the battery level last set above.
  EXPECT_EQ(power().back().state, 0x01'01'31'01u);
  const std::size_t n = power().size();
  f.core->owners().telemetry.sample();
  EXPECT_EQ(power().size(), n);  // nothing changed: nothing recorded
}

TEST(TelemetrySampling, NetworkSampleIntervalAndOrder) {
  SamplingFixture f;
  f.ble->status_value = TransportStatus::Available;
  // Added in a different order from the one expected below, so the list cannot simply follow the
  // order of adding.
  f.add_transport(TransportType::Nostr);
  f.add_transport(TransportType::Internet);
  f.core->owners().telemetry.sample();
  // One millisecond short of the interval gives no second sample; the further 1 ms below makes
  // exactly 60,000 and does, so the bound is inclusive.
  f.env->advance_ms(59'999);
  f.core->owners().telemetry.sample();
  auto samples = f.sink->of<NetworkSampleRecord>();
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_EQ(samples[0].transports.size(), 3u);
  EXPECT_EQ(samples[0].transports[0].first, TransportType::Internet);
  EXPECT_EQ(samples[0].transports[1].first, TransportType::Ble);
  EXPECT_EQ(samples[0].transports[2].first, TransportType::Nostr);
  EXPECT_EQ(samples[0].last_transport, 255);
  f.env->advance_ms(1);
  f.core->owners().telemetry.sample();
  EXPECT_EQ(f.sink->of<NetworkSampleRecord>().size(), 2u);
}

}  // namespace
}  // namespace kestrane::protocol
