/*
 * Checks what a core remembers about peers that have proved they sign, and when that reaches
 * storage. A verified control frame, or a direct call to record_encryption_capable_peer, marks the
 * peer in memory and writes a record if stores are attached; the record also carries the proof of
 * the fresh form and the last spent reset mark. The stores belong to the test fixture and outlive
 * a core, so a second core initialised on them stands for a restart. A core has to go through
 * init() before its frames for records to be written.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "persistence/encryption_capable_records.h"
#include "protocol/control_admission.h"
#include "protocol/control_signing.h"
#include "protocol/encryption_capability.h"
#include "protocol_fakes.h"
#include "testing/memory_stores.h"

namespace kestrane::protocol {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;

// A secure store that keeps every capability record written, in order.
class CapabilityWriteLog final : public MemoryMlsStorage {
 public:
  // The base class stores first, and a write is noted only if that succeeded, so an injected
  // failure leaves no entry. Records under other labels are stored without being noted, which lets
  // the tests count capability writes alone.
  MlsStorageResult<void> store(std::string_view label, std::string_view key, base::ByteView value) override {
    auto stored = MemoryMlsStorage::store(label, key, value);
    if (stored && label == persistence::kEncryptionCapableLabel)
      writes.emplace_back(std::string(key), std::string(value.begin(), value.end()));
    return stored;
  }
  std::vector<std::pair<std::string, std::string>> writes;
};

// An identity whose address is the sender of the control frames it signs.
struct CapabilitySigner {
  // The seed is one byte repeated, so the same number gives the same key and address whenever a
  // signer is made anew. As the address derives from the public key, the signatures bind the
  // sender.
  explicit CapabilitySigner(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    key.emplace(crypto::Ed25519PrivateKey::from_seed(seed).value());
    address = base::encode_address(mls::derive_address_bytes(key->public_key().bytes()).value());
  }
  // The order matters: whatever the signature covers must be set before the signing bytes are
  // computed, and the two metadata fields are added afterwards. The link peer equals the sender,
  // so the identity check has nothing to object to.
  core::Message frame(std::int64_t timestamp, bool v2) {
    core::Message m = testing::make_message(1, "alice");
    m.sender = testing::user(address);
    m.transport_peer_id = address;
    m.content = "__PRESENCE__{}";
    m.timestamp = timestamp;
    const base::Bytes bytes = (v2 ? control_signing_bytes_v2(m) : control_signing_bytes_v1(m)).value();
    m.metadata["__ctrl_sig"] = base::base64_encode(key->sign(bytes));
    m.metadata["__ctrl_pk"] = base::base64_encode(key->public_key().bytes());
    return m;
  }
  // Empty until the constructor body has prepared the seed, and filled from then on.
  std::optional<crypto::Ed25519PrivateKey> key;
  std::string address;
};

// GoogleTest builds a new fixture for each test, so records pass between the cores of one test but
// not from one test to another.
struct EncryptionCapability : ::testing::Test {
  void init(testing::CoreFixture& f) {
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(f.core->initialize_mls(secure, state).has_value());
    // Forgets writes noted so far, so index 0 is the first record written after initialisation.
    // The stored records themselves stay.
    secure->writes.clear();
  }
  persistence::EncryptionCapableEntry written(std::size_t i) const {
    return persistence::EncryptionCapableEntry::from_json(secure->writes.at(i).second).value();
  }
  std::shared_ptr<CapabilityWriteLog> secure = std::make_shared<CapabilityWriteLog>();
  std::shared_ptr<MemoryProtocolStateStore> state = std::make_shared<MemoryProtocolStateStore>();
};

// A record is written when something new is learned, not for each frame. The first v1 frame gives
// one record; the first v2 frame gives two, one for the capability and one with the freshness
// proof added. A second frame teaches nothing new and writes nothing.
TEST_F(EncryptionCapability, VerifiedSignaturesWriteTheRecordOncePerFact) {
  struct Case {
    const char* name;
    bool v2;
    std::vector<bool> freshness_written;  // one entry per record written by the first frame
  };
  const Case cases[] = {{"v1", false, {false}}, {"v2", true, {false, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreFixture f;
    init(f);
    // The seeds differ because both cases share one store: the second core restores the first
    // signer's record, and a restored peer would not be written again.
    CapabilitySigner s(c.v2 ? 3 : 4);
    const std::int64_t now = f.env->wall_clock_ms();
    ASSERT_TRUE(f.core->owners().inbound.admit_control_message(s.frame(now, c.v2), TransportType::Ble).admitted);
    ASSERT_EQ(secure->writes.size(), c.freshness_written.size());
    for (std::size_t i = 0; i < c.freshness_written.size(); ++i) {
      EXPECT_EQ(secure->writes[i].first, s.address);
      EXPECT_EQ(written(i).ctrl_freshness_proved, c.freshness_written[i]);
      EXPECT_EQ(written(i).last_seen_ms, static_cast<std::uint64_t>(now));
      // Zero stands for no spent reset mark.
      EXPECT_EQ(written(i).last_reset_ms, 0u);
    }
    ASSERT_TRUE(f.core->owners().inbound.admit_control_message(s.frame(now + 1, c.v2), TransportType::Ble).admitted);
    // The stored last_seen_ms is not refreshed either: the later frame leaves the record as it
    // was.
    EXPECT_EQ(secure->writes.size(), c.freshness_written.size());
    EXPECT_EQ(f.core->owners().peers.control_freshness_proved(s.address), c.v2);
    secure->writes.clear();
  }
}

// Without init() the core has no stores. Both facts still hold for its lifetime, but the peer does
// not count as persisted.
TEST_F(EncryptionCapability, WithoutStoresPeersAreMarkedInMemoryOnly) {
  testing::CoreFixture f;
  CapabilitySigner s(5);
  ASSERT_TRUE(f.core->owners().inbound.admit_control_message(s.frame(f.env->wall_clock_ms(), true), TransportType::Ble).admitted);
  EXPECT_TRUE(f.core->owners().peers.is_encryption_capable_peer(s.address));
  EXPECT_TRUE(f.core->owners().peers.control_freshness_proved(s.address));
  EXPECT_FALSE(f.core->owners().peers.capability_persisted(s.address));
}

// The injected failure hits the first write only. The peer is marked in memory regardless, so that
// mark cannot be what stops further writes: the second call tries again and succeeds, and the
// third finds the record stored and leaves it.
TEST_F(EncryptionCapability, AFailedWriteIsRetriedOnTheNextVerifiedMessage) {
  testing::CoreFixture f;
  init(f);
  CapabilitySigner s(6);
  secure->fail(kestrane::testing::StoreOp::Store, MlsStorageError(MlsStorageError::Kind::StoreFailed, "disk full"));
  base::log::CaptureSink logs;
  record_encryption_capable_peer(f.core->owners().inbound.capability_records(), s.address);
  EXPECT_EQ(logs.with_message("Failed to persist encryption-capability record").size(), 1u);
  EXPECT_TRUE(f.core->owners().peers.is_encryption_capable_peer(s.address));
  record_encryption_capable_peer(f.core->owners().inbound.capability_records(), s.address);
  EXPECT_EQ(secure->writes.size(), 1u);
  record_encryption_capable_peer(f.core->owners().inbound.capability_records(), s.address);
  EXPECT_EQ(secure->writes.size(), 1u);
}

// Each row places a record straight into the secure store and then starts a core on it. The record
// must be there before init(), which is when it is read.
TEST_F(EncryptionCapability, RecordsComeBackAtTheNextInitialisation) {
  struct Case {
    const char* name;
    std::string json;
    bool own_id;
    bool capable;
    bool proved;
    std::optional<std::uint64_t> mark;
  };
  // Fields missing from a record read as not proved and no mark. The array form lists the values
  // in the order last seen, proved, reset mark, and its 0 comes back as no mark. A record under
  // the local user's own id marks nobody.
  const Case cases[] = {
      {"last seen only", R"({"last_seen_ms":5})", false, true, false, std::nullopt},
      {"all three", R"({"last_seen_ms":5,"ctrl_freshness_proved":true,"last_reset_ms":77})", false, true, true, 77},
      {"array form", R"([5,true,0])", false, true, true, std::nullopt},
      {"the local user's own id", R"({"last_seen_ms":5,"ctrl_freshness_proved":true,"last_reset_ms":9})", true, false,
       false, std::nullopt},
  };
  std::string own;
  {
    // A core on the same stores is started just to learn the local user id; the own-id row relies
    // on later cores coming up with the same one. The block ends this core before the others
    // start.
    testing::CoreFixture first;
    init(first);
    own = first.core->owners().installation.local_user_id();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peer = c.own_id ? own : CapabilitySigner(9).address;
    secure->records[{std::string(persistence::kEncryptionCapableLabel), peer}] = base::to_bytes(c.json);
    base::log::CaptureSink logs;
    testing::CoreFixture f;
    init(f);
    EXPECT_EQ(f.core->owners().peers.is_encryption_capable_peer(peer), c.capable);
    EXPECT_EQ(f.core->owners().peers.control_freshness_proved(peer), c.proved);
    EXPECT_EQ(f.core->owners().peers.spent_reset_mark(peer), c.mark);
    // True for the own-id row too, although its facts were not taken over, and so the call below
    // writes nothing there either.
    EXPECT_TRUE(f.core->owners().peers.capability_persisted(peer));
    EXPECT_EQ(logs.with_message("Restored encryption-capability records from storage").size(), 1u);
    // A restored peer is not written again by its next verified message.
    record_encryption_capable_peer(f.core->owners().inbound.capability_records(), peer);
    EXPECT_TRUE(secure->writes.empty());
    // Removed so that the core of the next row finds no record but its own.
    secure->records.erase({std::string(persistence::kEncryptionCapableLabel), peer});
  }
}

// A mark recorded before the peer is capable stays in memory, as there is no record to hold it.
// The first record written for the peer then includes it, here 41, and a later mark, 42, is
// written at once.
TEST_F(EncryptionCapability, SpentResetMarkTravelsInTheRecord) {
  CapabilitySigner s(11);
  {
    testing::CoreFixture f;
    init(f);
    f.core->owners().inbound.record_spent_reset_mark(s.address, 41);  // not capable yet: memory only
    EXPECT_TRUE(secure->writes.empty());
    EXPECT_EQ(f.core->owners().peers.spent_reset_mark(s.address), 41u);
    record_encryption_capable_peer(f.core->owners().inbound.capability_records(), s.address);
    EXPECT_EQ(written(0).last_reset_ms, 41u);
    f.core->owners().inbound.record_spent_reset_mark(s.address, 42);
    ASSERT_EQ(secure->writes.size(), 2u);
    EXPECT_EQ(written(1).last_reset_ms, 42u);
  }
  // A new core on the same stores finds the latest mark, 42, so a restart does not forget which
  // resets were spent.
  testing::CoreFixture after;
  init(after);
  EXPECT_EQ(after.core->owners().peers.spent_reset_mark(s.address), 42u);
}

// An empty slot takes the first error as its display() text; later ones leave it alone, whether
// their kind is the same or another.
TEST(EncryptionCapabilityFirstError, KeepsTheFirstFailureText) {
  std::optional<std::string> slot;
  remember_first_error(slot, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "first"));
  remember_first_error(slot, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "second"));
  remember_first_error(slot, ProtocolStateError(ProtocolStateError::Kind::NotFound, "third"));
  EXPECT_EQ(slot, ProtocolStateError(ProtocolStateError::Kind::StoreFailed, "first").display());
}

}  // namespace
}  // namespace kestrane::protocol
