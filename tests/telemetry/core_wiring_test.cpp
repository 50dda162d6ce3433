// The tap installed in a real protocol core: events and tick records reach
// the session pairer through the pipe's sink operations.
#include <gtest/gtest.h>

#include "protocol/protocol_fakes.h"
#include "protocol_api/event/message_events.h"
#include "telemetry/pipe_recording.h"
#include "telemetry/telemetry_tap.h"

namespace kestrane::telemetry {
namespace {

namespace ev = protocol::event;
using protocol::TransportStatus;
using protocol::TransportType;

// A stand-in for the pipe: its sink forwards to the two operations.
struct PipeParts final : protocol::TelemetrySink, protocol::TelemetryUploader {
  // `parts` is made from enabled, recording and power, which is why it is declared after them:
  // members are built in declaration order, whatever the initialiser list says.
  explicit PipeParts(const base::Env& env)
      : recording(std::in_place, PairerSettings{}, env.wall_clock_ms(), base::Uuid(), false),
        parts{*enabled, recording, power, env} {}

  // A true result from the operation is counted as a wish to flush; nothing is sent from here.
  void record(const protocol::TelemetryRecord& r) override { flushes += pipe_record(parts, r) ? 1 : 0; }
  bool record_event(const protocol::ProtocolEvent& e) override {
    flushes += pipe_on_protocol_event(parts, e) ? 1 : 0;
    return true;
  }
  bool runs_without_worker() const override { return false; }
  void flush(std::uint8_t) override {}
  void request_upload(std::uint8_t) override {}

  // Shared with the tap, so one store(false) switches off both the tap's side and the pipe
  // operations.
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::uint32_t> power{0};
  RecordingMutex recording;
  PipeRecording parts;
  int flushes = 0;
};

TEST(CoreWiring, EventsAndTickRecordsReachThePairer) {
  protocol::testing::CoreFixture f;
  // Starts unavailable so that the later switch to Available is a change the sampling can report.
  auto& ble = f.add_transport(TransportType::Ble, TransportStatus::Unavailable);
  auto pipe = std::make_shared<PipeParts>(*f.env);
  TapSettings settings;
  settings.metrics_interval_ms = 60'000;
  ScrubSecret secret{};
  // The tap gets the core's own scrub secret, copied into the telemetry type, not one made up for
  // the test.
  std::copy(f.core->owners().installation.scrub_secret().begin(), f.core->owners().installation.scrub_secret().end(), secret.begin());
  TelemetryTap tap(settings, pipe, pipe->enabled, secret);
  f.core->owners().telemetry.attach(pipe, tap.recorder(), tap.dispatch());

  f.core->owners().events.emit(ev::MessageDelivered{"m1", 42, 1, "ble"});
  ev::MessageReceived received;
  received.sender = "alice";
  f.core->owners().events.emit(received);  // not kept
  ble.status_value = TransportStatus::Available;
  // Runs one tick by hand. It yields the transport change and also the snapshot that the bucket
  // check below relies on.
  f.core->owners().telemetry.sample();

  {
    // The guard lives in its own block because the recording is locked again further down, which
    // would block while this one is held.
    auto g = pipe->recording.lock();
    const auto& b = g->buffer();
    // Two, not three: the received message was emitted but left out.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].event, (WireEvent{wire::MessageDeliveredRecord{42, 1, WireTransport::Ble}}));
    EXPECT_EQ(b[1].event, (WireEvent{wire::TransportStateChanged{WireTransport::Ble, TransportStatus::Unavailable,
                                                                TransportStatus::Available}}));
    // The tick's snapshot opened a minute bucket.
    ASSERT_TRUE(g->bucket());
    EXPECT_EQ(g->bucket()->samples, 1u);
  }

  // Switched off: nothing more is kept.
  pipe->enabled->store(false);
  f.core->owners().events.emit(ev::MessageDelivered{"m2", 1, 1, "ble"});
  // Still the two from before, so the second delivery was dropped.
  EXPECT_EQ(pipe->recording.lock()->buffered(), 2u);
  EXPECT_TRUE(f.core->owners().telemetry.detach());
}

}  // namespace
}  // namespace kestrane::telemetry
