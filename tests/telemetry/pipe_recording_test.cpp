/*
 * Checks the recording end of the telemetry pipe: how protocol events and telemetry records turn
 * into pairer inputs and wire events, and what is in the buffer afterwards. Tests send input
 * through pipe_on_protocol_event or pipe_record and then read the buffer behind the recording
 * mutex; the conversions are also called directly, without a pipe. Settings, the enabled flag and
 * the power word belong to the fixture, and the pipe is built from them on first use. A test
 * therefore changes its settings before its first input, or resets the pipe and starts again.
 */
#include "protocol_api/event/message_events.h"
#include "protocol_api/event/relay_events.h"
#include "protocol_api/event/transport_events.h"
#include "telemetry/pipe_recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "base/fake_env.h"

namespace kestrane::telemetry {
namespace {

namespace ev = protocol::event;
using protocol::MlsContext;
using protocol::MlsFailureKind;
using protocol::MlsRecordKind;
using protocol::MlsTelemetryRecord;
using protocol::ProtocolEvent;
using protocol::TelemetryRecord;
using protocol::TransportStatus;
using protocol::TransportType;

// Resetting pipe is enough to start afresh, because the next call to parts() replaces the
// recording too. The flag, the power word and the clock are not reset that way and carry over
// within a test.
struct PipeFixture : ::testing::Test {
  base::FakeEnv env;
  PairerSettings settings;
  std::atomic<bool> enabled{true};
  std::atomic<std::uint32_t> power{0};
  // Held by pointer: clang cannot form std::optional of a Mutex whose value
  // has no default constructor.
  std::unique_ptr<RecordingMutex> recording;
  std::optional<PipeRecording> pipe;

  PipeRecording& parts() {
    if (!pipe) {
      // Assigning here frees the previous recording, so this may run only while no pipe refers to
      // it, which the check above ensures.
      recording = std::make_unique<RecordingMutex>(std::in_place, settings, env.wall_clock_ms(), base::Uuid(), false);
      pipe.emplace(PipeRecording{enabled, *recording, power, env});
    }
    return *pipe;
  }
  bool event(ProtocolEvent e) { return pipe_on_protocol_event(parts(), e); }
  bool record(TelemetryRecord r) { return pipe_record(parts(), r); }
  // Calls parts() first so that recording is not null even when no input has been sent yet. The
  // events are copied out under the lock and stay in the buffer, so a second call returns them
  // again.
  std::vector<QueuedEvent> buffered() {
    parts();
    auto g = recording->lock();
    return {g->buffer().begin(), g->buffer().end()};
  }
  // The size check does not stop the test, so the empty case returns a default event instead of
  // reading b[0].
  WireEvent only() {
    auto b = buffered();
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? WireEvent{} : b[0].event;
  }
};

TEST_F(PipeFixture, SelectedEventsBecomeWireEvents) {
  struct Case {
    const char* name;
    ProtocolEvent event;
    WireEvent expected;
  };
  // Numbers too large for the wire type are clamped, not wrapped: 5,000,000,000 becomes
  // 2,147,483,647, and 40,000 and 70,000 become 32,767. In the promoted case the two numbers also
  // change places, {70'000, 40} giving {40, 32'767}.
  const Case cases[] = {
      {"delivered", ev::MessageDelivered{"m", 5'000'000'000ull, 3, "WiFiDirect"},
       {wire::MessageDeliveredRecord{2'147'483'647, 3, WireTransport::WifiDirect}}},
      {"failed", ev::MessageFailed{"m", "timeout", 40'000}, {wire::MessageFailedRecord{"timeout", 32'767}}},
      {"deferred",
       [] {
         ev::MessageDeferred d;
         d.reason = "offline";
         d.retry_count = 2;
         return ProtocolEvent(d);
       }(),
       {wire::MessageDeferredRecord{"offline", 2}}},
      {"relayed",
       [] {
         ev::MessageRelayed r;
         r.hop_count = 2;
         r.remaining_ttl = 5;
         return ProtocolEvent(r);
       }(),
       {wire::MessageRelayedRecord{2, 5}}},
      {"promoted", ev::RelayPromoted{70'000, 40}, {wire::RelayPromotedRecord{40, 32'767}}},
      {"demoted", ev::RelayDemoted{"idle"}, {wire::RelayDemotedRecord{"idle"}}},
      {"demoted_battery", ev::RelayDemotedBattery{10, 20}, {wire::RelayDemotedBatteryRecord{10, 20}}},
  };
  for (const Case& c : cases) {
    pipe.reset();
    // The result says whether a flush is wanted, not whether the event was kept, so false is right
    // even though the event is buffered.
    EXPECT_FALSE(event(c.event)) << c.name;
    auto b = buffered();
    ASSERT_EQ(b.size(), 1u) << c.name;
    EXPECT_EQ(b[0].event, c.expected) << c.name;
    // The events in the table set no time, so the pipe has to stamp them from the env clock.
    EXPECT_EQ(b[0].ts_ms, env.wall_clock_ms()) << c.name;
  }
}

TEST_F(PipeFixture, TransportTextsOfDeliveredEvents) {
  const std::pair<const char*, WireTransport> cases[] = {
      {"ble", WireTransport::Ble},           {"BLE", WireTransport::Ble},
      {"wifiDirect", WireTransport::WifiDirect}, {"WiFiDirect", WireTransport::WifiDirect},
      {"wifi_direct", WireTransport::WifiDirect}, {"WIFI_DIRECT", WireTransport::None},
      {"internet", WireTransport::Internet}, {"Internet", WireTransport::Internet},
      {"reticulum", WireTransport::Reticulum}, {"Reticulum", WireTransport::Reticulum},
      {"nostr", WireTransport::Nostr},       {"Nostr", WireTransport::Nostr},
      {"", WireTransport::None},             {"Ble", WireTransport::None},
  };
  // Only exact spellings match and case is not folded: "ble" and "BLE" are known but "Ble" is not,
  // and "wifi_direct" is known but "WIFI_DIRECT" is not. Unknown text gives None.
  for (const auto& [text, t] : cases) EXPECT_EQ(parse_event_transport(text), t) << text;
}

TEST_F(PipeFixture, OtherEventsChangeNothing) {
  ev::MessageReceived received;
  received.sender = "alice";
  // A false result would also come back for an event that was kept, so the buffer has to be
  // checked as well.
  EXPECT_FALSE(event(received));
  EXPECT_FALSE(event(ev::NeighborLost{"bob"}));
  EXPECT_TRUE(buffered().empty());
  // A sent message counts an attempt for the next rollup, nothing is buffered.
  EXPECT_FALSE(event(ev::MessageSent{}));
  EXPECT_TRUE(buffered().empty());
}

TEST_F(PipeFixture, NothingIsKeptWhileDisabled) {
  enabled = false;
  event(ev::RelayDemoted{"idle"});
  // This state would give a power word other than 0, so the last check shows that the flag also
  // holds back the power word and not just the buffer.
  record(TelemetryRecord{protocol::PowerStateChangedRecord{1, 7, 0x1'5001}});
  EXPECT_TRUE(buffered().empty());
  EXPECT_EQ(power.load(), 0u);
}

TEST_F(PipeFixture, RepeatedFailuresAreLimitedAndASizeEstimateAsksForAFlush) {
  // The batch limit is set high here so that the size estimate cannot ask for a flush during the
  // loop, which leaves the failure limiter as the one thing being tested.
  settings.max_batch_bytes = 1'000'000;
  int flushes = 0;
  for (int i = 0; i < 505; ++i) flushes += event(ev::MessageFailed{"m", "no_route", 0}) ? 1 : 0;
  // One reason may pass 500 times at once while the clock stands still; the other 5 of the 505 are
  // counted as dropped and never reach the buffer.
  EXPECT_EQ(buffered().size(), 500u);
  EXPECT_EQ(recording->lock()->dropped(), 5u);
  EXPECT_EQ(flushes, 0);
  pipe.reset();
  // A delivered event is estimated at 60 bytes plus the overhead. The first reaches half of this
  // limit and the second meets it exactly, which is already enough to ask for a flush.
  settings.max_batch_bytes = 2 * (60 + kEventOverheadBytes);
  EXPECT_FALSE(event(ev::MessageDelivered{"m", 1, 1, "ble"}));
  EXPECT_TRUE(event(ev::MessageDelivered{"m", 1, 1, "ble"}));
}

// Each record gets a failure kind, a context and a time whether or not its kind uses them, so
// callers name only what their case depends on.
MlsTelemetryRecord mls(MlsRecordKind kind, std::optional<std::string> peer, std::optional<std::string> group = {},
                       MlsFailureKind failure = MlsFailureKind::SessionNotFound) {
  MlsTelemetryRecord r;
  r.kind = kind;
  r.failure_kind = failure;
  r.context = MlsContext::SessionLookup;
  r.ts_ms = 1'000;
  r.peer = std::move(peer);
  r.group = std::move(group);
  return r;
}

TEST(PairerInputFromRecord, MlsRecords) {
  const auto input = [](MlsTelemetryRecord r) { return pairer_input_from_record(TelemetryRecord{r}, false).value; };
  // An initialized record is ignored, and so are the establishing and ready records without a
  // peer, since the peer is what a start and its ready are matched by.
  EXPECT_TRUE(std::holds_alternative<pairer::Ignore>(input(mls(MlsRecordKind::Initialized, std::nullopt))));
  EXPECT_TRUE(std::holds_alternative<pairer::Ignore>(input(mls(MlsRecordKind::SessionEstablishing, std::nullopt))));
  EXPECT_TRUE(std::holds_alternative<pairer::Ignore>(input(mls(MlsRecordKind::SessionReady, std::nullopt))));
  auto start = input(mls(MlsRecordKind::SessionEstablishing, "p"));
  ASSERT_TRUE(std::holds_alternative<pairer::MlsSession>(start));
  EXPECT_EQ(std::get<pairer::SessionStart>(std::get<pairer::MlsSession>(start).change).peer, "p");
  auto failed = input(mls(MlsRecordKind::DecryptionFailed, "p", {}, MlsFailureKind::IdentityMismatch));
  ASSERT_TRUE(std::holds_alternative<pairer::Event>(failed));
  // The wire event holds just the context and the failure kind; the peer "p" is not passed on.
  EXPECT_EQ(std::get<pairer::Event>(failed).event,
            (WireEvent{wire::MlsDecryptionFailed{MlsContext::SessionLookup, MlsFailureKind::IdentityMismatch}}));
  EXPECT_EQ(std::get<pairer::Event>(failed).at_ms, 1'000);

  // Only a one-to-one lookup that goes on to establish starts the timing.
  auto starts = input(mls(MlsRecordKind::SessionMissing, "p"));
  ASSERT_TRUE(std::holds_alternative<pairer::StartAndEvent>(starts));
  EXPECT_EQ(std::get<pairer::StartAndEvent>(starts).peer, "p");
  // The lookups that start no timing: without a peer, with a group, and with a failure other than
  // SessionNotFound. They still give the same wire event as a plain missing session.
  for (const auto& r : {mls(MlsRecordKind::SessionMissing, std::nullopt), mls(MlsRecordKind::SessionMissing, "p", "g"),
                        mls(MlsRecordKind::SessionMissing, "p", {}, MlsFailureKind::NotInitialized)}) {
    auto i = input(r);
    ASSERT_TRUE(std::holds_alternative<pairer::Event>(i));
    EXPECT_EQ(std::get<pairer::Event>(i).event, (WireEvent{wire::MlsSessionMissing{MlsContext::SessionLookup}}));
  }
}

TEST_F(PipeFixture, SessionTimingFromMissingToReady) {
  auto missing = mls(MlsRecordKind::SessionMissing, "p");
  missing.ts_ms = env.wall_clock_ms();
  record(TelemetryRecord{missing});
  auto ready = mls(MlsRecordKind::SessionReady, "p");
  ready.ts_ms = missing.ts_ms + 250;
  record(TelemetryRecord{ready});
  // The guard must live as long as b, which refers to the guarded buffer and is not a copy.
  auto g = recording->lock();
  g->close_session(env.wall_clock_ms());
  const auto& b = g->buffer();
  // The missing record is buffered as an event and the ready record only adds a latency, so the
  // second entry is the summary written by close_session. The median of the single latency is that
  // latency, 250.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].event.get<SessionSummary>()->ready_latency_p50_ms, 250);
}

TEST_F(PipeFixture, SnapshotsStateChangesAndCapabilities) {
  protocol::NetworkSampleRecord s;
  s.at_ms = 120'000;
  s.known_peers = 4;
  s.pending_acks = 2;
  s.retries.total = 7;
  s.retries.critical = 1;
  s.is_relay = true;
  s.last_transport = static_cast<std::uint8_t>(TransportType::WifiDirect);
  auto in = pairer_input_from_record(TelemetryRecord{s}, false);
  ASSERT_TRUE(std::holds_alternative<pairer::Sample>(in.value));
  const auto& sample = std::get<pairer::Sample>(in.value);
  EXPECT_EQ(sample.neighbours, 4);
  EXPECT_EQ(sample.ack_pending, 2);
  EXPECT_EQ(sample.retry_total, 7);
  EXPECT_EQ(sample.retry_critical, 1);
  EXPECT_EQ(sample.transport, WireTransport::WifiDirect);
  EXPECT_TRUE(sample.local_relay);
  // The last transport arrives as a raw byte, so a value outside the enum must map to None and not
  // be cast blindly.
  s.last_transport = 255;
  EXPECT_EQ(std::get<pairer::Sample>(pairer_input_from_record(TelemetryRecord{s}, false).value).transport,
            WireTransport::None);

  record(TelemetryRecord{protocol::TransportStatusChangedRecord{9, TransportType::Nostr, TransportStatus::Connecting,
                                                               TransportStatus::Available}});
  // The samples above were only converted, never recorded, so the status change is the single
  // buffered event.
  EXPECT_EQ(only(), (WireEvent{wire::TransportStateChanged{WireTransport::Nostr, TransportStatus::Connecting,
                                                          TransportStatus::Available}}));
}

TEST_F(PipeFixture, CapabilityRecordsSetThePowerWord) {
  struct Case {
    std::uint32_t state;
    std::uint32_t word;
    wire::DeviceCapabilityChanged event;
  };
  // In the state, bit 0 marks a known level, bits 8 to 15 hold it, bit 16 is charging and bit 24
  // starts the relay value. In the word, the level is the low byte, 256 is charging and 0x8000
  // stands for no level. For example 0x1'5501 has level 0x55 and charging, which gives 0x1'0155.
  const Case cases[] = {
      {0x1'5501u, 0x1'0000u + 256 + 0x55, {0x55, true, 0, 7}},           // level 85, charging
      {0x0'0000u, 0x1'0000u + 0x8000, {std::nullopt, false, 0, 7}},      // no level known
      {(1u << 24) | 0x0'1e01u, 0x1'0000u + 30, {30, false, 1, 7}},       // relay, level 30
  };
  for (const Case& c : cases) {
    pipe.reset();
    record(TelemetryRecord{protocol::PowerStateChangedRecord{5, 7, c.state}});
    // The power word survives pipe.reset(), so this also shows that each record replaces the whole
    // word: the level and charging bits of the first case must be gone in the second.
    EXPECT_EQ(power.load(), c.word);
    EXPECT_EQ(only(), WireEvent{c.event});
  }
}

TEST_F(PipeFixture, RoutingScoresOnlyWhenAskedFor) {
  // The record keeps this pointer, so later changes to report are seen through r without building
  // a new record.
  auto report = std::make_shared<protocol::RoutingReport>();
  report->decision = protocol::RoutingDecision::Escalated;
  report->previous = TransportType::Ble;
  report->chosen = TransportType::WifiDirect;
  report->reason_code = 7;
  report->at_ms = 77;
  // Seven different values make the order visible: the fourth and the seventh change places on the
  // wire, so 1 to 7 come out as 1, 2, 3, 7, 5, 6, 4.
  report->scores = {protocol::RoutingScore{TransportType::Ble, std::array<float, 7>{1, 2, 3, 4, 5, 6, 7}, 0.5f},
                    protocol::RoutingScore{TransportType::Internet, std::nullopt, 0.25f}};
  const TelemetryRecord r{protocol::RoutingReportRecord{report}};

  auto without = std::get<pairer::Event>(pairer_input_from_record(r, false).value);
  const auto& d = *without.event.get<wire::RoutingDecisionRecord>();
  EXPECT_EQ(d.phase, RoutingPhase::Escalated);
  EXPECT_EQ(d.from, WireTransport::Ble);
  EXPECT_EQ(d.to, WireTransport::WifiDirect);
  EXPECT_EQ(d.reason_code, RoutingReason::PoorSignal);
  EXPECT_FALSE(d.winning_score);
  EXPECT_FALSE(d.scores);
  EXPECT_EQ(without.at_ms, 77);

  auto with = std::get<pairer::Event>(pairer_input_from_record(r, true).value);
  const auto& scores = *with.event.get<wire::RoutingDecisionRecord>()->scores;
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0], (wire::Score{WireTransport::Ble, 1, 2, 3, 7, 5, 6, 4, 0.5f}));
  // A score without components is sent with NaN and keeps its total. NaN does not equal itself, so
  // this one cannot be compared as a whole like scores[0].
  EXPECT_TRUE(std::isnan(scores[1].signal));
  EXPECT_EQ(scores[1].total, 0.25f);

  // A score update carries no reason code: the member is left out.
  report->reason_code.reset();
  auto update = std::get<pairer::Event>(pairer_input_from_record(r, false).value);
  EXPECT_EQ(encode_telemetry_event(update.event).find("reason_code"), std::string::npos);

  // Escalations count for the summary through the pipe.
  settings.routing_scores = true;
  report->reason_code = 7;
  // This is the first use of the pipe in this test, so it is built with routing_scores already on.
  record(r);
  auto g = recording->lock();
  g->close_session(env.wall_clock_ms());
  // Escalations are counted by reason, and reason code 7, PoorSignal, has slot 0.
  EXPECT_EQ(g->buffer().back().event.get<SessionSummary>()->escalations[0], 1u);
  EXPECT_TRUE(g->buffer().front().event.get<wire::RoutingDecisionRecord>()->scores);
}

}  // namespace
}  // namespace kestrane::telemetry
