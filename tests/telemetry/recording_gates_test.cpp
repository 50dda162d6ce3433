// Scrubbing, the per-key throttle, the MLS record gates and the tap.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/fake_env.h"
#include "base/log.h"
#include "telemetry/event_throttle.h"
#include "telemetry/mls_recording.h"
#include "telemetry/scrub.h"
#include "telemetry/telemetry_tap.h"

namespace kestrane::telemetry {
namespace {

using protocol::MlsContext;
using protocol::MlsFailureKind;
using protocol::MlsRecordKind;
using protocol::MlsTelemetryRecord;
using protocol::TelemetryRecord;

// The bytes count up from 0, so a secret used in the wrong order or cut short would change the
// known answers.
ScrubSecret counting_secret() {
  ScrubSecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(ScrubIdentifier, KnownAnswers) {
  EXPECT_EQ(scrub_identifier("", ScrubSecret{}), "37d02cffeabc93de4e15bb1a794fcae1");
  EXPECT_EQ(scrub_identifier("alice", counting_secret()), "4b5b1d0ae0171a28e1527c6b552f9dc3");
  // The two bytes are one non-ASCII character in UTF-8, written as escapes so that the answer does
  // not depend on the encoding of the source.
  EXPECT_EQ(scrub_identifier("\xc3\xa9", counting_secret()), "6b0bc8747dd6a9e4f0942270237b2252");
  EXPECT_EQ((ScrubPair{false, counting_secret()}.apply("alice")), "alice");
}

TEST(EventThrottle, TenPerKeyAndWindow) {
  EventThrottle t;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.allow("a", 1'000));
  // The window opened at 1,000 and is 1,000 ms long, so 1,999 is its last millisecond and 2,000
  // already opens a new one.
  EXPECT_FALSE(t.allow("a", 1'999));
  EXPECT_TRUE(t.allow("b", 1'999));
  EXPECT_TRUE(t.allow("a", 2'000));  // the window restarts at the next record
  // The record at 2,000 was the first of the new window, so nine more use it up.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(t.allow("a", 2'500));
  EXPECT_FALSE(t.allow("a", 2'500));
}

TEST(EventThrottle, AFullMapSweepsExpiredWindowsOrStartsAfresh) {
  EventThrottle t;
  for (std::size_t i = 0; i < EventThrottle::kMaxKeys; ++i) t.allow("k" + std::to_string(i), i < 10 ? 0 : 5'000);
  // At 5,500 only the ten keys started at 0 are expired.
  EXPECT_TRUE(t.allow("new", 5'500));
  // Making room removes the ten expired keys and then adds "new". The nine keys added next bring
  // the map back to exactly kMaxKeys.
  EXPECT_EQ(t.tracked_keys(), EventThrottle::kMaxKeys - 10 + 1);
  for (int i = 0; i < 9; ++i) t.allow("n" + std::to_string(i), 5'500);
  ASSERT_EQ(t.tracked_keys(), EventThrottle::kMaxKeys);
  // Nothing expired: everything is forgotten and the new key starts at 0.
  for (int i = 0; i < 9; ++i) t.allow("k20", 5'600);
  EXPECT_TRUE(t.allow("fresh", 5'600));
  EXPECT_EQ(t.tracked_keys(), 1u);
  // k20 had one record from the setup and nine more at 5,600, which used up its window. It can
  // pass here only because the whole map was cleared.
  EXPECT_TRUE(t.allow("k20", 5'600));  // its count was forgotten too
}

// Keeps what is delivered in memory, in order. Setting throw_next makes just the next record fail,
// so a test can see that later ones still arrive.
struct CollectingSink final : protocol::TelemetrySink {
  void record(const TelemetryRecord& r) override {
    if (throw_next) {
      // Cleared before the throw, since no code after the throw would run.
      throw_next = false;
      throw std::runtime_error("boom");
    }
    records.push_back(r);
  }
  bool record_event(const protocol::ProtocolEvent&) override { return true; }
  std::vector<MlsTelemetryRecord> mls() const {
    std::vector<MlsTelemetryRecord> out;
    for (const auto& r : records)
      if (auto* m = std::get_if<MlsTelemetryRecord>(&r.value)) out.push_back(*m);
    return out;
  }
  std::vector<TelemetryRecord> records;
  bool throw_next = false;
};

// The sink and the flag are shared pointers because the tap holds them too, which lets a test
// switch the flag after the tap is built.
struct MlsFixture : ::testing::Test {
  base::FakeEnv env;
  EventThrottle throttle;
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  TapSettings settings;
  std::optional<TelemetryTap> tap;
  ScrubSecret core_secret = counting_secret();

  // The tap is built once, from the settings of that moment, so a test has to change settings
  // before its first call with a tap. The result points into the fixture, and recordings with and
  // without a tap count in the same throttle.
  MlsRecording at(bool with_tap = true) {
    if (with_tap && !tap) tap.emplace(settings, sink, enabled, core_secret);
    return MlsRecording{with_tap ? &*tap : nullptr, ScrubPair{true, core_secret}, &throttle, &env};
  }
  void fail(const MlsRecording& a, int n, std::string_view peer = "bob",
            MlsFailureKind kind = MlsFailureKind::CryptoFailure) {
    for (int i = 0; i < n; ++i) record_decryption_failure_telemetry(a, peer, std::nullopt, kind);
  }
};

TEST_F(MlsFixture, RecordersStampScrubAndDeliver) {
  const MlsRecording a = at();
  record_mls_initialized_telemetry(a);
  record_mls_encryption_telemetry(a, "bob");
  record_decryption_failure_telemetry(a, "bob", "g1", MlsFailureKind::InvalidCiphertext);
  record_session_missing_telemetry(a, "bob", std::nullopt, MlsFailureKind::NotInitialized);
  record_session_started_telemetry(a, "bob", "g1");
  record_session_ready_telemetry(a, "bob", std::nullopt, MlsContext::Receive);
  const auto r = sink->mls();
  ASSERT_EQ(r.size(), 6u);
  const std::string bob = scrub_identifier("bob", core_secret);
  const std::string g1 = scrub_identifier("g1", core_secret);
  struct Expect {
    MlsRecordKind kind;
    MlsContext context;
    std::optional<std::string> peer, group;
  };
  // Listed in the order of the calls above. The context belongs to the recorder, except for
  // session ready, where the caller passes it.
  const Expect expected[] = {
      {MlsRecordKind::Initialized, MlsContext::Initialize, std::nullopt, std::nullopt},
      {MlsRecordKind::EncryptionUsed, MlsContext::Send, bob, std::nullopt},
      {MlsRecordKind::DecryptionFailed, MlsContext::Receive, bob, g1},
      {MlsRecordKind::SessionMissing, MlsContext::SessionLookup, bob, std::nullopt},
      {MlsRecordKind::SessionEstablishing, MlsContext::Welcome, bob, g1},
      {MlsRecordKind::SessionReady, MlsContext::Receive, bob, std::nullopt},
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].kind, expected[i].kind) << i;
    EXPECT_EQ(r[i].context, expected[i].context) << i;
    EXPECT_EQ(r[i].peer, expected[i].peer) << i;
    EXPECT_EQ(r[i].group, expected[i].group) << i;
    EXPECT_EQ(r[i].ts_ms, env.wall_clock_ms());
  }
  EXPECT_EQ(r[2].failure_kind, MlsFailureKind::InvalidCiphertext);
  // The tag of an MLS record is its kind; its name is the record's fixed name.
  EXPECT_EQ(sink->records[5].tag(), 5);
  EXPECT_EQ(sink->records[5].name(), "mls.session_ready");
  EXPECT_EQ(sink->records[2].name(), "mls.decryption_failed");
  EXPECT_EQ(r[3].failure_kind, MlsFailureKind::NotInitialized);
}

TEST_F(MlsFixture, TheLowestVerbosityRecordsNoMls) {
  settings.mls_records = false;
  // Set as well to show that turning MLS records off wins over lifting the throttle.
  settings.mls_events_unthrottled = true;
  const MlsRecording a = at();
  record_mls_initialized_telemetry(a);
  fail(a, 3);
  EXPECT_TRUE(sink->records.empty());
}

TEST_F(MlsFixture, TheEleventhFailureOfAPeerAndKindIsDropped) {
  const MlsRecording a = at();
  fail(a, 11);
  EXPECT_EQ(sink->mls().size(), 10u);
  fail(a, 1, "carol");
  // The key joins the kind of record, the peer and the failure kind, so another peer, failure or
  // record kind has a window of its own. With the uncounted encryption record that makes 10 + 4 =
  // 14.
  fail(a, 1, "bob", MlsFailureKind::Unknown);
  record_session_missing_telemetry(a, "bob", std::nullopt, MlsFailureKind::SessionNotFound);
  record_mls_encryption_telemetry(a, "bob");  // not counted
  EXPECT_EQ(sink->mls().size(), 14u);
  // A full second ends the window, so bob's failures pass again.
  env.advance_ms(1'000);
  fail(a, 1);
  EXPECT_EQ(sink->mls().size(), 15u);
}

TEST_F(MlsFixture, UnthrottledRecordsAreNeitherCountedNorRefused) {
  settings.mls_events_unthrottled = true;
  fail(at(), 20);
  EXPECT_EQ(sink->mls().size(), 20u);
  // The throttle is not even asked, so no key is created.
  EXPECT_EQ(throttle.tracked_keys(), 0u);
}

TEST_F(MlsFixture, WithoutATapOrWhileDisabledRecordsAreCountedAndDropped) {
  // Six failures without a tap and four while disabled make ten, all counted under one key.
  // Counting comes before the checks for tap and flag, which is why the next failure is refused
  // although no record was ever delivered.
  fail(at(false), 6);
  enabled->store(false);
  fail(at(), 4);
  EXPECT_TRUE(sink->records.empty());
  enabled->store(true);
  fail(at(), 1);  // the window is used up
  EXPECT_TRUE(sink->records.empty());
  EXPECT_EQ(throttle.tracked_keys(), 1u);
}

TEST_F(MlsFixture, ScrubbingOffKeepsIdentifiersAndThrottleKeys) {
  settings.scrub_identifiers = false;
  const MlsRecording a = at();
  record_session_ready_telemetry(a, "bob", "grp", MlsContext::Welcome);
  ASSERT_EQ(sink->mls().size(), 1u);
  EXPECT_EQ(sink->mls()[0].peer, "bob");
  EXPECT_EQ(sink->mls()[0].group, "grp");
  EXPECT_FALSE(tap->dispatch()->scrub);
  // The throttle key is the clear peer: "decryption_failed:bob:CryptoFailure".
  fail(a, 10);
  // The ten failures used up this exact key, so its refusal proves how the key is spelled. The key
  // with "none" as its peer was never used and still has a free window.
  EXPECT_FALSE(throttle.allow("decryption_failed:bob:CryptoFailure", env.wall_clock_ms()));
  EXPECT_TRUE(throttle.allow("decryption_failed:none:CryptoFailure", env.wall_clock_ms()));
}

TEST_F(MlsFixture, TheTapKeepsTheSecretItCopied) {
  const MlsRecording a = at();
  // The recording was made before this change, so the record below must still carry the known
  // answer for the original secret.
  core_secret[0] = 0xff;  // a later change of the core's secret does not reach the tap
  record_mls_encryption_telemetry(a, "alice");
  ASSERT_EQ(sink->mls().size(), 1u);
  EXPECT_EQ(sink->mls()[0].peer, "4b5b1d0ae0171a28e1527c6b552f9dc3");
  // Without a tap the core's pair is in force (and nothing is delivered).
  EXPECT_EQ(at(false).scrub().secret, core_secret);
}

TEST_F(MlsFixture, AnOverrideReplacesTheCoresSecret) {
  // Must be set before at() builds the tap. Both the recorders and the dispatch view then scrub
  // with the override and leave core_secret unused.
  settings.scrub_secret_override = ScrubSecret{};
  record_mls_encryption_telemetry(at(), "");
  ASSERT_EQ(sink->mls().size(), 1u);
  EXPECT_EQ(sink->mls()[0].peer, "37d02cffeabc93de4e15bb1a794fcae1");
  EXPECT_EQ(*tap->dispatch()->scrub(""), "37d02cffeabc93de4e15bb1a794fcae1");
}

TEST_F(MlsFixture, APanickingSinkLosesOneRecord) {
  // Has to exist before the failing record, or the log line would not be captured.
  base::log::CaptureSink capture;
  const MlsRecording a = at();
  sink->throw_next = true;
  // The exception must not leave the recorder. This record is lost and logged with its name and
  // the exception's text, and the next one is delivered as usual.
  record_mls_encryption_telemetry(a, "bob");
  record_mls_encryption_telemetry(a, "bob");
  EXPECT_EQ(sink->mls().size(), 1u);
  const auto logged = capture.with_message(
      "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::log::Level::Error);
  EXPECT_EQ(*logged[0].field("telemetry_record"), "mls.encryption_used");
  EXPECT_EQ(*logged[0].field("panic"), "boom");
}

TEST_F(MlsFixture, TheTapsViewsShareTheSinkAndTheFlag) {
  settings.metrics_interval_ms = 2'500;
  // Called only to build the tap; the recording it returns is not needed.
  at();
  EXPECT_EQ(tap->dispatch()->sink, tap->recorder()->sink);
  // The same atomic and not a copy of its value, so one store switches both views.
  EXPECT_EQ(tap->dispatch()->enabled, enabled);
  EXPECT_EQ(tap->recorder()->enabled, enabled);
  EXPECT_EQ(tap->recorder()->sampling_interval, std::chrono::milliseconds(2'500));
  ASSERT_TRUE(tap->dispatch()->scrub);
  EXPECT_EQ(*tap->dispatch()->scrub("alice"), "4b5b1d0ae0171a28e1527c6b552f9dc3");
}

}  // namespace
}  // namespace kestrane::telemetry
