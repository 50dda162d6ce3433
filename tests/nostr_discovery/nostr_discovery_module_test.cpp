/*
 * Runs the Nostr module inside a real protocol core over memory stores and checks what survives
 * restarts, storage failures and bad records. An install first initialises MLS, then creates a
 * transport for its local user id and attaches it; after that the signing secret and the watermark
 * can be restored into the transport. The slots and the username claim are restored during the MLS
 * initialisation itself, so their test needs no transport. Installs that share stores imitate a
 * restart, and installs with separate stores imitate two users.
 */
#include "nostr_discovery/nostr_discovery_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mls/mls_manager.h"
#include "persistence/persist_gate.h"
#include "protocol/control_signing.h"
#include "protocol/protocol_fakes.h"
#include "testing/memory_stores.h"
#include "transport/frame_codec.h"
#include "transport/nostr_transport.h"

namespace kestrane::nostr_discovery {
namespace {

using kestrane::testing::MemoryMlsStorage;
using kestrane::testing::MemoryProtocolStateStore;
using kestrane::testing::StoreOp;
using protocol::testing::CoreFixture;

// The clock of each install's fixture is set to this time, and the watermark cases are offsets
// from it.
constexpr std::int64_t kModuleTestNowSeconds = 1'700'000'000;

// A restore that always fails, registered after the Nostr module, so the
// initialisation runs the Nostr module's rollback.
class FailingRestoreModule final : public protocol::Module {
 public:
  std::string_view name() const override { return "failing_restore"; }
  // Declines every message, so this module affects nothing but the restore.
  protocol::DispatchOutcome receive(const protocol::Inbound&) override {
    return protocol::DispatchOutcome::not_control();
  }
  protocol::ModuleRestore restore(persistence::DeleteBudget&) override {
    return {{}, std::unexpected(protocol::ProtocolError::internal("restore refused"))};
  }
};

// Makes the Nostr module over the views of the fixture's context, on
// `env`, with `after` registered behind it.
CoreFixture::ViewModuleMaker made_over_views(std::shared_ptr<NostrDiscoveryModule>& out, std::shared_ptr<base::Env> env,
                                             std::vector<std::shared_ptr<protocol::Module>> after = {}) {
  // out is held by reference and filled only when the fixture calls the maker, so the variable
  // must still exist then. The env offered by the fixture is ignored in favour of the captured
  // one.
  return [&out, env = std::move(env), after = std::move(after)](const std::shared_ptr<base::FakeEnv>&,
                                                                 protocol::ModuleContext& context) {
    out = std::make_shared<NostrDiscoveryModule>(env, context.config(), NostrViews::from(context));
    std::vector<std::shared_ptr<protocol::Module>> modules{out};
    modules.insert(modules.end(), after.begin(), after.end());
    return modules;
  };
}

// One install: a core with the Nostr module over memory stores, its MLS
// initialised and its Nostr transport attached as the composer does.
struct NostrInstall {
  // Passing the stores of an earlier install imitates a restart on the same device data. The
  // defaults give a new user.
  explicit NostrInstall(std::shared_ptr<MemoryMlsStorage> secure_store = std::make_shared<MemoryMlsStorage>(),
                        std::shared_ptr<MemoryProtocolStateStore> state_store =
                            std::make_shared<MemoryProtocolStateStore>(),
                        protocol::ProtocolConfig config = protocol::ProtocolConfig{})
      : secure(std::move(secure_store)), state(std::move(state_store)) {
    // Building the fixture runs the maker, which fills module through its reference. The module
    // receives base_env(), one env shared by all installs, while the transport is later created on
    // fixture->env, whose clock is set next.
    fixture = std::make_unique<CoreFixture>(config_or_default(config), made_over_views(module, base_env()));
    fixture->env->set_wall_clock_ms(kModuleTestNowSeconds * 1000);
    module_env = fixture->env;
  }
  static protocol::ProtocolConfig config_or_default(protocol::ProtocolConfig config) {
    // A config without an app_id is replaced as a whole, so other fields set on it are lost. To
    // change a single field, start from valid_config(), as the strict case below does.
    if (config.app_id.empty()) return protocol::testing::valid_config();
    return config;
  }
  // `shift` moves the fake randomness on, so two installs get two identities.
  bool initialise(std::size_t shift = 0) {
    // The bytes are drawn and thrown away before initialize_mls, because the identity is made from
    // the randomness that follows. A shift of 0 skips nothing.
    std::vector<std::uint8_t> skipped(shift);
    fixture->env->random_bytes(skipped);
    // On failure nostr stays null and the module has no transport.
    if (!fixture->core->initialize_mls(secure, state)) return false;
    // Comes after the MLS initialisation because it takes the installation's local user id. The
    // transport begins with a temporary Nostr key, which the module replaces when it restores the
    // signing secret.
    nostr = transport::NostrTransport::create(fixture->env, fixture->core->owners().installation.local_user_id()).value();
    module->attach_transport(nostr);
    return true;
  }
  protocol::ModuleContext& ctx() { return fixture->core->owners().context; }

  // The secure store holds the Nostr signing secret, and the state store below holds the
  // watermark, the slots and the claim. Both are shared pointers, so a test can keep them after
  // the install is gone.
  std::shared_ptr<MemoryMlsStorage> secure;
  std::shared_ptr<MemoryProtocolStateStore> state;
  std::shared_ptr<NostrDiscoveryModule> module;
  std::unique_ptr<CoreFixture> fixture;
  std::shared_ptr<base::FakeEnv> module_env;
  std::shared_ptr<transport::NostrTransport> nostr;

 private:
  static std::shared_ptr<base::Env> base_env() {
    static std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
    return env;
  }
};

// Least significant byte first, as the watermark is stored: 0x0102 becomes 02 01 followed by six
// zero bytes.
base::Bytes u64_le(std::uint64_t v) {
  base::Bytes out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// ------------------------------------------------------------ signing secret

TEST(NostrSigningSecret, IsGeneratedOnceAndKeepsTheKeyAcrossRestarts) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  std::string first_key;
  {
    // The braces end this install before the second one opens the same stores.
    NostrInstall a(secure, state);
    ASSERT_TRUE(a.initialise());
    // The transport's own temporary key, kept to show that the restore really replaces it.
    const std::string ephemeral = a.nostr->public_key_hex();
    a.module->restore_nostr_state();
    EXPECT_TRUE(a.module->signing_secret_settled());
    ASSERT_TRUE(secure->records.contains({"nostr_signing_secret", "current"}));
    EXPECT_EQ(secure->records.at({"nostr_signing_secret", "current"}).size(), 32u);
    first_key = a.nostr->public_key_hex();
    EXPECT_NE(first_key, ephemeral);
    // A second call after a settled one changes nothing.
    const int loads = secure->calls(StoreOp::Load);
    a.module->restore_nostr_signing_secret();
    EXPECT_EQ(secure->calls(StoreOp::Load), loads);
  }
  NostrInstall b(secure, state);
  ASSERT_TRUE(b.initialise());
  b.module->restore_nostr_state();
  // The two installs have their own cores and transports and share only the stores, so an equal
  // key has to come from the stored secret.
  EXPECT_EQ(b.nostr->public_key_hex(), first_key);
}

TEST(NostrSigningSecret, StoredSecretOfTheWrongLengthIsRegenerated) {
  NostrInstall a;
  ASSERT_TRUE(a.initialise());
  // One byte short of a full secret. The load itself succeeds, so this is a bad value and not a
  // storage failure, and the record is replaced.
  a.secure->records[{"nostr_signing_secret", "current"}] = base::Bytes(31, 7);
  a.module->restore_nostr_state();
  EXPECT_EQ(a.secure->records.at({"nostr_signing_secret", "current"}).size(), 32u);
  EXPECT_TRUE(a.module->signing_secret_settled());
}

TEST(NostrSigningSecret, AFailedStoreKeepsTheSameIdentityForTheNextAttempt) {
  NostrInstall a;
  ASSERT_TRUE(a.initialise());
  // Set after initialise, so the failure hits the signing secret and not a write of the MLS
  // set-up. It lasts for one call: the second attempt below goes through without clearing it.
  a.secure->fail(StoreOp::Store, protocol::MlsStorageError(protocol::MlsStorageError::Kind::StoreFailed, "disk full"));
  a.module->restore_nostr_signing_secret();
  EXPECT_FALSE(a.module->signing_secret_settled());
  EXPECT_FALSE(a.secure->records.contains({"nostr_signing_secret", "current"}));
  // The transport already uses the new key although it could not be stored. The next attempt has
  // to store this same secret, or the public key would change in the middle of the session.
  const std::string session_key = a.nostr->public_key_hex();
  a.module->restore_nostr_signing_secret();
  EXPECT_TRUE(a.module->signing_secret_settled());
  EXPECT_EQ(a.nostr->public_key_hex(), session_key);
  EXPECT_TRUE(a.secure->records.contains({"nostr_signing_secret", "current"}));
}

TEST(NostrSigningSecret, ALoadFailureKeepsTheEphemeralKey) {
  NostrInstall a;
  ASSERT_TRUE(a.initialise());
  const std::string ephemeral = a.nostr->public_key_hex();
  a.secure->fail(StoreOp::Load, protocol::MlsStorageError(protocol::MlsStorageError::Kind::LoadFailed, "gone"));
  // A failed load does not tell whether a secret exists, so none may be generated: storing a new
  // one could overwrite the old identity. The transport keeps its temporary key, and the unsettled
  // state leaves room for another attempt.
  a.module->restore_nostr_signing_secret();
  EXPECT_EQ(a.nostr->public_key_hex(), ephemeral);
  EXPECT_FALSE(a.module->signing_secret_settled());
}

// ------------------------------------------------------------ watermark

struct WatermarkRestoreCase {
  const char* name;
  base::Bytes stored;
  std::optional<std::uint64_t> live_after;
  std::optional<std::uint64_t> persisted_mark;
};

TEST(NostrWatermark, RestoreAdoptsOnlyPlausibleStoredValues) {
  const std::uint64_t now = kModuleTestNowSeconds;
  // A lead of 600 s over the clock is accepted and one of 1,000 s is not; a live event 901 s ahead
  // is refused in the next test. The value with all bits set would turn into -1 if read as signed.
  // A length other than eight bytes is refused too.
  const std::vector<WatermarkRestoreCase> cases = {
      {"an hour ago", u64_le(now - 3600), now - 3600, now - 3600},
      {"600 s ahead", u64_le(now + 600), now + 600, now + 600},
      {"1,000 s ahead", u64_le(now + 1000), std::nullopt, std::nullopt},
      {"zero", u64_le(0), std::nullopt, std::nullopt},
      {"past the signed range", u64_le(~0ull), std::nullopt, std::nullopt},
      {"seven bytes", base::Bytes(7, 1), std::nullopt, std::nullopt},
      {"nine bytes", base::Bytes(9, 1), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NostrInstall a;
    ASSERT_TRUE(a.initialise());
    // Placed after initialise, because the watermark is read by restore_nostr_state and not by the
    // MLS initialisation. The record is the plain eight bytes, without the sealing that the slots
    // and claim records have.
    a.state->records[{"nostr_watermark", "current"}] = c.stored;
    a.module->restore_nostr_state();
    EXPECT_EQ(a.nostr->receive_watermark(), c.live_after);
    EXPECT_EQ(a.module->marks().persisted_nostr_watermark, c.persisted_mark);
    EXPECT_EQ(a.state->records.at({"nostr_watermark", "current"}), c.stored) << "the record is left as it is";
  }
}

TEST(NostrWatermark, RisesAreWrittenAtTheFirstEventThenEvery300Seconds) {
  NostrInstall a;
  ASSERT_TRUE(a.initialise());
  // 2,000 s in the past, so that v + 310 is still behind the clock and is not refused as
  // future-dated.
  const std::int64_t v = kModuleTestNowSeconds - 2000;
  a.state->records[{"nostr_watermark", "current"}] = u64_le(static_cast<std::uint64_t>(v));
  a.module->restore_nostr_state();
  const int stores = a.state->calls(StoreOp::Store);
  // The 300 s lie between the stored mark and the event time, not on the clock, which this test
  // never advances. At v + 299 only the live mark rises; at v + 300 the record is written as well.
  a.module->advance_nostr_watermark(v + 299);
  EXPECT_EQ(a.state->calls(StoreOp::Store), stores);
  EXPECT_EQ(a.nostr->receive_watermark(), static_cast<std::uint64_t>(v + 299));
  a.module->advance_nostr_watermark(v + 300);
  EXPECT_EQ(a.state->records.at({"nostr_watermark", "current"}), u64_le(static_cast<std::uint64_t>(v + 300)));
  // Older, future-dated and zero times move nothing.
  for (std::int64_t t : {v, kModuleTestNowSeconds + 901, std::int64_t{0}}) a.module->advance_nostr_watermark(t);
  EXPECT_EQ(a.nostr->receive_watermark(), static_cast<std::uint64_t>(v + 300));
  // The flush of pause and stop writes a mark that differs from the stored one.
  a.module->advance_nostr_watermark(v + 310);
  // v + 310 is only 10 s above the stored v + 300, so it stays in memory until the flush.
  EXPECT_EQ(a.state->records.at({"nostr_watermark", "current"}), u64_le(static_cast<std::uint64_t>(v + 300)));
  a.module->flush_watermark();
  EXPECT_EQ(a.state->records.at({"nostr_watermark", "current"}), u64_le(static_cast<std::uint64_t>(v + 310)));
  const int after_flush = a.state->calls(StoreOp::Store);
  // The stored mark now equals the live one, so a second flush has nothing to write.
  a.module->flush_watermark();
  EXPECT_EQ(a.state->calls(StoreOp::Store), after_flush);
}

TEST(NostrWatermark, AfterARefusedRestoreTheFirstRiseIsWritten) {
  NostrInstall a;
  ASSERT_TRUE(a.initialise());
  a.state->records[{"nostr_watermark", "current"}] = u64_le(kModuleTestNowSeconds + 5000);
  a.module->restore_nostr_state();
  // The refused value leaves no stored mark to measure 300 s from, so the first rise is written at
  // once. It replaces the record even though it is the lower number.
  a.module->advance_nostr_watermark(kModuleTestNowSeconds - 10);
  EXPECT_EQ(a.state->records.at({"nostr_watermark", "current"}), u64_le(kModuleTestNowSeconds - 10));
}

// ------------------------------------------------------------ restore rollback

TEST(NostrDiscoveryRestore, AFailedInitialisationPutsSlotsAndClaimBack) {
  auto secure = std::make_shared<MemoryMlsStorage>();
  auto state = std::make_shared<MemoryProtocolStateStore>();
  {
    // Both records are sealed under the install's record key: written as the module writes them.
    CoreFixture seed;
    // The initialisation sets up the record key in the shared stores, which is why the later cores
    // can open what this one writes.
    ASSERT_TRUE(seed.core->initialize_mls(secure, state).has_value());
    const persistence::PersistContext ctx = seed.core->owners().installation.persist_context();
    const std::string slots = R"([{"slot_id":"s1","package_id":"p1"}])";
    const std::string claim = R"({"claim":"bobby","retracting":["old"]})";
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, kPublicationSlotsKeyType, "current",
                                                           base::as_bytes(slots)));
    ASSERT_TRUE(persistence::persist_protocol_state_record(ctx, *state, kDiscoveryClaimKeyType, "current",
                                                           base::as_bytes(claim)));
  }
  // Declared before the fixture, since the maker writes to it while the fixture is being built.
  std::shared_ptr<NostrDiscoveryModule> module;
  CoreFixture failing(protocol::testing::valid_config(),
                      made_over_views(module, std::make_shared<base::FakeEnv>(), {std::make_shared<FailingRestoreModule>()}));
  // The Nostr module has already restored slot s1 and the claim on bobby when the module behind it
  // refuses. The whole initialisation then fails, and both must be gone from memory.
  EXPECT_FALSE(failing.core->initialize_mls(secure, state).has_value());
  EXPECT_TRUE(module->slots().slots().empty());
  EXPECT_FALSE(module->claim().claimed_username().has_value());
  EXPECT_TRUE(module->claim().owed_retractions().empty());

  // The rollback concerns memory only: a second core over the same stores still finds the slot,
  // the claim and the retraction that is owed.
  std::shared_ptr<NostrDiscoveryModule> restored;
  CoreFixture working(protocol::testing::valid_config(), made_over_views(restored, std::make_shared<base::FakeEnv>()));
  ASSERT_TRUE(working.core->initialize_mls(secure, state).has_value());
  ASSERT_EQ(restored->slots().slots().size(), 1u);
  EXPECT_EQ(restored->claim().claimed_username(), std::optional<std::string>("bobby"));
  EXPECT_EQ(restored->claim().owed_retractions(), std::vector<std::string>{"old"});
}

// ------------------------------------------------------------ cold contact

// A key-package control message from `from` to itself, signed by its identity.
base::Bytes signed_key_package_record(NostrInstall& from, bool tamper) {
  const std::string self = from.fixture->core->owners().installation.local_user_id();
  auto message = from.ctx()
                     .sending().signed_control_message(self, "__MLS_KEY_PKG__{\"key_package_data\":\"AA==\"}",
                                             core::MessagePriority::Low)
                     .value();
  // Carries the signing result out of the lambda, as with_mls reports only its own. It starts out
  // as success, so the check on with_mls is the one that notices a lambda that never ran.
  std::expected<void, protocol::ProtocolError> signed_ok;
  EXPECT_TRUE(from.ctx()
                  .storage().with_mls([&](mls::MlsManager& m) {
                    signed_ok = protocol::sign_control_message_with_identity(message, m, true);
                  })
                  .has_value());
  EXPECT_TRUE(signed_ok.has_value());
  // Added after signing, so the message still encodes and keeps its marker, but its signature no
  // longer fits the content.
  if (tamper) message.content += " ";
  return transport::encode_transport_frame(message).value();
}

TEST(NostrColdContact, APublishedKeyPackageIsAdmittedWithoutALinkPeerButWithItsSignature) {
  protocol::ProtocolConfig strict = protocol::testing::valid_config();
  // Set on the receiving side only. Alice has no link to Bob, so under this rule the signature in
  // the record has to carry the admission.
  strict.require_transport_identity = true;
  struct Row {
    const char* name;
    bool tamper;
    bool query_the_sender;
    bool admitted;
  };
  const Row rows[] = {
      {"signed, from the address queried", false, true, true},
      {"forged: the signature does not cover the content", true, true, false},
      {"a record of another address than the one queried", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both installs are built anew for each row, so an admission in one row cannot show up in the
    // next.
    NostrInstall alice(std::make_shared<MemoryMlsStorage>(), std::make_shared<MemoryProtocolStateStore>(), strict);
    NostrInstall bob;
    ASSERT_TRUE(alice.initialise());
    // Skipping 64 bytes gives Bob an identity of his own; otherwise he could end up with Alice's
    // address.
    ASSERT_TRUE(bob.initialise(64));
    const std::string bob_address = bob.fixture->core->owners().installation.local_user_id();
    const base::Bytes record = signed_key_package_record(bob, row.tamper);
    // When the sender is not the one queried, Alice asks for her own address, so Bob's correctly
    // signed record answers a query for someone else.
    const std::string queried = row.query_the_sender ? bob_address : alice.fixture->core->owners().installation.local_user_id();
    // The call succeeds for refused records too, so the outcome is read from whether Bob now
    // counts as capable of encryption.
    ASSERT_TRUE(alice.module->handle_key_package_resolution(record, queried).has_value());
    EXPECT_EQ(alice.ctx().peer_facts().is_encryption_capable(bob_address), row.admitted);
  }
}

TEST(NostrColdContact, ARecordFromABlockedUserIsDropped) {
  NostrInstall alice;
  NostrInstall bob;
  ASSERT_TRUE(alice.initialise());
  ASSERT_TRUE(bob.initialise(64));
  const std::string bob_address = bob.fixture->core->owners().installation.local_user_id();
  // The record is well signed and comes from the address queried, which leaves the block as the
  // only reason to drop it.
  ASSERT_TRUE(alice.fixture->core->owners().edges.block_user(bob_address).has_value());
  ASSERT_TRUE(
      alice.module->handle_key_package_resolution(signed_key_package_record(bob, false), bob_address));
  EXPECT_FALSE(alice.ctx().peer_facts().is_encryption_capable(bob_address));
}

TEST(NostrColdContact, WithoutATransportTheIntakeFails) {
  NostrInstall alice;
  // Initialises the core directly, because initialise() would also attach a transport.
  ASSERT_TRUE(alice.fixture->core->initialize_mls(alice.secure, alice.state));
  EXPECT_FALSE(alice.module->handle_key_package_resolution(base::Bytes{1, 2}, "x").has_value());
}

}  // namespace
}  // namespace kestrane::nostr_discovery
