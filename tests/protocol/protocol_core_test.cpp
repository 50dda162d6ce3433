/*
 * Checks how a ProtocolCore is built, what state it starts in and how its owners react to refused
 * or damaged input. Most tests let CoreFixture assemble the core from fakes, then reach its parts
 * through owners(). The telemetry and MLS cases poison a lock first by throwing while a guard is
 * held, and then compare which calls refuse and which recover. Log expectations use a CaptureSink
 * opened late in the test, so that records from the setup are not counted.
 */
#include "protocol/protocol_core.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "mls/mls_manager.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using testing::CoreFixture;

// The factory's transports pointer is set only when a transport sender is made. It is still null
// after the failed create, which shows that the configuration was refused before that part was
// built.
TEST(ProtocolCoreConstruction, InvalidConfigurationBuildsNothing) {
  auto env = std::make_shared<base::FakeEnv>();
  testing::FakeFactory factory(*env);
  ProtocolConfig c = testing::valid_config();
  c.initial_ttl = 0;
  auto r = ProtocolCore::create(std::move(c), env, factory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid configuration: initial_ttl must be greater than 0");
  EXPECT_EQ(factory.transports, nullptr);
}

// Core b shares the environment and has an equal configuration, so the differing scrub secrets
// show that each construction gets its own. It uses a second factory because a factory's pointers
// name the parts it made last. With no MLS lock installed, lock_mls answers with an error rather
// than an empty guard.
TEST(ProtocolCoreConstruction, NewCoreState) {
  CoreFixture a;
  testing::FakeFactory factory(*a.env);
  auto b = ProtocolCore::create(testing::valid_config(), a.env, factory);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a.core->run_state(), RunState::Stopped);
  EXPECT_TRUE(a.core->owners().transports.active_transports().empty());
  auto mls = a.core->owners().installation.lock_mls();
  ASSERT_FALSE(mls);
  EXPECT_EQ(mls.error().display(), "MLS not initialized");
  EXPECT_NE(a.core->owners().installation.scrub_secret(), (*b)->owners().installation.scrub_secret());
  EXPECT_EQ(a.core->owners().installation.local_user_id(), "alice");
}

TEST(ProtocolCoreConstruction, RelayBucketsStartFull) {
  // Two sizes are tried because the reserve depends on the burst: it is 5 tokens for a burst of
  // 30, but 3, half of the bucket, for a burst of 6.
  for (float burst : {30.0f, 6.0f}) {
    ProtocolConfig c = testing::valid_config();
    c.mesh_relay.burst = burst;
    CoreFixture f(c);
    router::MeshRelayState& r = f.relay_module->relay_state();
    EXPECT_FLOAT_EQ(r.shared_budget().tokens, burst);
    EXPECT_FLOAT_EQ(r.biased_budget().tokens, burst);
    EXPECT_FLOAT_EQ(r.biased_budget().capacity, burst);
    EXPECT_FLOAT_EQ(r.reserve(), burst == 30.0f ? 5.0f : 3.0f);
    EXPECT_FALSE(r.is_relay());
  }
}

// A poisoned lock must be told apart from a missing one, which NewCoreState sees as "MLS not
// initialized". The manager inside is null, which does not matter here because the guard is
// refused before anyone could use it.
TEST(ProtocolCoreConstruction, PoisonedMlsLock) {
  CoreFixture f;
  auto mls = std::make_shared<MlsLock>(std::unique_ptr<mls::MlsManager>());
  try {
    // The guard has to be alive when the exception leaves the block: its destruction during
    // unwinding is what marks the lock as poisoned.
    auto g = mls->write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  f.core->owners().installation.install_mls(mls);
  auto g = f.core->owners().installation.lock_mls();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().display(), "MLS lock poisoned");
}

// Detaching hands back the attached pipe, or null when there is none. It has to work on a poisoned
// lock too, unlike attaching, which refuses.
TEST(ProtocolCoreConstruction, DetachTelemetry) {
  CoreFixture f;
  EXPECT_EQ(f.core->owners().telemetry.detach(), nullptr);

  struct Pipe final : TelemetryUploader {
    bool runs_without_worker() const override { return true; }
    void flush(std::uint8_t) override {}
    void request_upload(std::uint8_t) override {}
  };
  auto pipe = std::make_shared<Pipe>();
  f.core->owners().telemetry.attach(pipe, std::make_shared<TelemetryRecorder>(), std::make_shared<TelemetryDispatch>());
  EXPECT_TRUE(f.core->owners().transports.telemetry_attached());
  // Poison the shared state: detaching still completes, with one recovery warning.
  try {
    auto g = f.core->owners().shared.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Opened after the poisoning and read before this test takes the lock again, so that the single
  // warning counted belongs to the detach and not to lock_or_recover below.
  base::log::CaptureSink capture;
  EXPECT_EQ(f.core->owners().telemetry.detach(), pipe);
  EXPECT_FALSE(f.core->owners().transports.telemetry_attached());
  EXPECT_EQ(capture.with_message(base::kMutexPoisoned).size(), 1u);
  auto g = f.core->owners().shared.lock_or_recover();
  EXPECT_EQ(g->telemetry, nullptr);
}

// A pipe that remembers what the core handed it.
struct StorePipe final : TelemetryUploader {
  bool runs_without_worker() const override { return false; }
  void flush(std::uint8_t) override {}
  void request_upload(std::uint8_t) override {}
  void attach_store(std::shared_ptr<ProtocolStateStorageProvider> p, const RecordKey& k) override {
    provider = std::move(p);
    key = k;
  }
  void set_install_secret(const std::optional<std::array<std::uint8_t, 16>>& s) override {
    // Counted apart from the value, since a call that passes an empty secret would otherwise look
    // the same as no call.
    secret_calls += 1;
    secret = s;
  }
  std::shared_ptr<ProtocolStateStorageProvider> provider;
  RecordKey key{};
  int secret_calls = 0;
  std::optional<std::array<std::uint8_t, 16>> secret;
};

// A refused attach must leave nothing half done: the error is returned, one record is logged, no
// pipe is held and the transports do not count as attached.
TEST(ProtocolCoreConstruction, AttachTelemetryRefusesAPoisonedSharedState) {
  CoreFixture f;
  try {
    auto g = f.core->owners().shared.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  base::log::CaptureSink capture;
  auto pipe = std::make_shared<StorePipe>();
  auto r = f.core->owners().telemetry.attach(pipe, std::make_shared<TelemetryRecorder>(), std::make_shared<TelemetryDispatch>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Shared state mutex poisoned");
  EXPECT_EQ(capture.with_message("install_telemetry_sink: shared-state mutex poisoned; sink NOT installed").size(), 1u);
  EXPECT_EQ(f.core->owners().telemetry.pipe(), nullptr);
  EXPECT_FALSE(f.core->owners().transports.telemetry_attached());
}

// Each attach_store call made while a pipe is attached passes on the secret, even when there is no
// store to give. The first call has no pipe, so the three later ones bring secret_calls to 3. The
// store itself follows only once both it and its record key are held.
TEST(ProtocolCoreConstruction, AttachTelemetryStoreHandsOnTheStoreAndTheSecret) {
  CoreFixture f;
  f.core->owners().telemetry.attach_store();  // no pipe: nothing to do
  auto pipe = std::make_shared<StorePipe>();
  ASSERT_TRUE(f.core->owners().telemetry.attach(pipe, std::make_shared<TelemetryRecorder>(),
                                       std::make_shared<TelemetryDispatch>(), false));
  EXPECT_FALSE(f.core->owners().transports.telemetry_attached()) << "routing decisions off";
  f.core->owners().telemetry.attach_store();
  EXPECT_EQ(pipe->provider, nullptr) << "no store held yet";
  EXPECT_EQ(pipe->secret_calls, 1);
  EXPECT_FALSE(pipe->secret.has_value()) << "the construction-time secret is not the per-install one";

  auto store = std::make_shared<kestrane::testing::MemoryProtocolStateStore>();
  f.core->owners().installation.set_protocol_state_store(store, std::nullopt);
  f.core->owners().telemetry.attach_store();
  EXPECT_EQ(pipe->provider, nullptr) << "a store without its record key is not handed on";
  RecordKey key{};
  // Makes the key differ from the one StorePipe starts with, so the comparison below holds only if
  // the key was really handed over.
  key[0] = 9;
  f.core->owners().installation.set_protocol_state_store(store, key);
  f.core->owners().telemetry.attach_store();
  EXPECT_EQ(pipe->provider, store);
  EXPECT_EQ(pipe->key, key);
  EXPECT_EQ(pipe->secret_calls, 3);
}

// A change that fails validation must not be kept even in part: the delay is still 300,000 after
// the attempt to set it to 0. The valid change then shows that an earlier refusal does not block
// later updates.
TEST(ProtocolCoreConstruction, TunablesUpdateStoresOnlyAValidRecord) {
  CoreFixture f;
  auto bad = f.core->owners().tunables.update_config([](ProtocolConfig& c) { c.retry.max_delay_ms = 0; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid configuration: retry.max_delay_ms must be greater than 0");
  EXPECT_EQ(f.core->owners().config.retry.max_delay_ms, 300'000u);
  ASSERT_TRUE(f.core->owners().tunables.update_config([](ProtocolConfig& c) { c.relay.min_battery_percent = 50; }));
  EXPECT_EQ(f.core->owners().config.relay.min_battery_percent, 50);
}

// Refused ids answer false and leave no log record. Marking a known peer again answers true but
// logs nothing new, so the result means "is in the set", not "was added".
TEST(EncryptionCapablePeers, MarkingRules) {
  CoreFixture f;
  base::log::CaptureSink capture;
  EXPECT_FALSE(f.core->owners().peers.mark_encryption_capable(""));
  EXPECT_FALSE(f.core->owners().peers.mark_encryption_capable("alice"));  // the own user id
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(f.core->owners().peers.mark_encryption_capable("bob"));
  EXPECT_TRUE(f.core->owners().peers.mark_encryption_capable("bob"));
  EXPECT_EQ(capture.with_message("Peer marked encryption-capable").size(), 1u);
  EXPECT_TRUE(f.core->owners().peers.is_encryption_capable_peer("bob"));
}

TEST(EncryptionCapablePeers, CapacityHoldsWithOneWarning) {
  CoreFixture f;
  // These 8,190 distinct names leave room for two more: bob makes 8,191 and carol 8,192, the cap.
  // Bob goes in before the set is full so that a member can be asked about again at capacity.
  for (int i = 0; i < 8'190; ++i) ASSERT_TRUE(f.core->owners().peers.mark_encryption_capable("p" + std::to_string(i)));
  ASSERT_TRUE(f.core->owners().peers.mark_encryption_capable("bob"));  // 8,191
  base::log::CaptureSink capture;
  EXPECT_TRUE(f.core->owners().peers.mark_encryption_capable("carol"));  // fills the set
  const char* kFull =
      "Encryption-capability set reached capacity; further peers fall back to the session-state check. Expected only "
      "under a forged-sender flood.";
  EXPECT_EQ(capture.with_message(kFull).size(), 1u);
  // Dave is new and the set is full, so he is refused with the per-peer record; the warning about
  // reaching capacity is not repeated.
  EXPECT_FALSE(f.core->owners().peers.mark_encryption_capable("dave"));
  auto at_cap = capture.with_message(
      "Encryption-capability set at capacity; peer falls back to the session-state check");
  ASSERT_EQ(at_cap.size(), 1u);
  EXPECT_EQ(*at_cap[0].field("cap"), "8192");
  EXPECT_TRUE(f.core->owners().peers.mark_encryption_capable("bob"));  // members still answer true
  EXPECT_EQ(capture.with_message(kFull).size(), 1u);
  EXPECT_FALSE(f.core->owners().peers.is_encryption_capable_peer("dave"));
}

}  // namespace
}  // namespace kestrane::protocol
