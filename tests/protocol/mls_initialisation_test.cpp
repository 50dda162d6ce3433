/*
 * Tests what initialize_mls does to a core: it adopts an identity, loads or creates secrets in the
 * secure store and announces the address. The tests read the installation around the call to tell
 * two outcomes apart: a success that survives a repeat call or a restart, and a failure that puts
 * back the earlier state and lets a later call start again.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol_api/event/service_events.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;

// Throws from the load of one label, as a misbehaving host provider might.
class ThrowingMlsStorage final : public MemoryMlsStorage {
 public:
  // Leaves by exception, where the interface offers an error result.
  MlsStorageResult<std::optional<base::Bytes>> load(std::string_view label, std::string_view key) override {
    if (label == throw_on) throw std::runtime_error("host provider threw");
    return MemoryMlsStorage::load(label, key);
  }
  std::string throw_on;
};

// The stores sit outside the core and are passed to it, so a test can start a second core over the
// same contents or count the calls.
struct MlsInit : ::testing::Test {
  testing::CoreFixture f;
  std::shared_ptr<MemoryMlsStorage> secure = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();
};

TEST_F(MlsInit, OnceWithOneIdentityReady) {
  // The id in force before MLS; a success replaces it with the identity's address.
  const std::string before = f.core->owners().installation.local_user_id();
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  auto ready = f.log.of<event::IdentityReady>();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].address.size(), 44u);
  EXPECT_EQ(f.core->owners().installation.local_user_id(), ready[0].address);
  EXPECT_NE(f.core->owners().installation.local_user_id(), before);
  EXPECT_TRUE(f.core->owners().installation.identity_established());
  EXPECT_TRUE(f.core->owners().installation.record_key().has_value());
  EXPECT_EQ(secure->records.at({"protocol_state_record_key", "current"}).size(), 32u);
  EXPECT_EQ(secure->records.at({"scrub_secret", "current"}).size(), 16u);
  EXPECT_TRUE(f.core->owners().installation.lock_mls().has_value());

  // A second call touches no store and announces nothing.
  const int loads = secure->calls(StoreOp::Load), stores = secure->calls(StoreOp::Store);
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(secure->calls(StoreOp::Load), loads);
  EXPECT_EQ(secure->calls(StoreOp::Store), stores);
  EXPECT_EQ(f.log.of<event::IdentityReady>().size(), 1u);
}

TEST_F(MlsInit, ARestartKeepsTheAddressAndSecrets) {
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
  const std::string address = f.core->owners().installation.local_user_id();
  const RecordKey key = *f.core->owners().installation.record_key();
  // A new core with nothing but the two stores in common, so equal values must have come from
  // them.
  testing::CoreFixture again;
  ASSERT_TRUE(again.core->initialize_mls(secure, state).has_value());
  EXPECT_EQ(again.core->owners().installation.local_user_id(), address);
  EXPECT_EQ(*again.core->owners().installation.record_key(), key);
  EXPECT_EQ(again.core->owners().installation.persistent_scrub_secret(), f.core->owners().installation.persistent_scrub_secret());
}

TEST_F(MlsInit, AFailedIdentityLeavesTheCoreAsItWas) {
  const std::string before = f.core->owners().installation.local_user_id();
  // The store is not repaired before the second attempt below, so the injected failure has to be
  // spent by the first.
  secure->fail(StoreOp::Load, MlsStorageError(MlsStorageError::Kind::LoadFailed, "Load failed"));
  auto failed = f.core->initialize_mls(secure, state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ProtocolError::Kind::Mls);
  EXPECT_EQ(f.core->owners().installation.local_user_id(), before);
  EXPECT_FALSE(f.core->owners().installation.identity_established());
  EXPECT_FALSE(f.core->owners().installation.lock_mls().has_value());
  EXPECT_TRUE(f.log.of<event::IdentityReady>().empty());
  // The next call runs the whole sequence again.
  ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
}

TEST_F(MlsInit, AProviderThatThrowsMidRestoreIsRolledBack) {
  auto throwing = std::make_shared<ThrowingMlsStorage>();
  // Loads of other labels still work, so the failure is confined to this one step of
  // initialisation. The exception must come back as an error result, with the address, record key
  // and MLS state as they were before the call.
  throwing->throw_on = "scrub_secret";
  const std::string before = f.core->owners().installation.local_user_id();
  auto failed = f.core->initialize_mls(throwing, state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(f.core->owners().installation.local_user_id(), before);
  EXPECT_FALSE(f.core->owners().installation.identity_established());
  EXPECT_FALSE(f.core->owners().installation.record_key().has_value());
  EXPECT_FALSE(f.core->owners().installation.lock_mls().has_value());
  throwing->throw_on.clear();
  ASSERT_TRUE(f.core->initialize_mls(throwing, state).has_value());
  EXPECT_TRUE(f.core->owners().installation.record_key().has_value());
}

}  // namespace
}  // namespace kestrane::protocol
