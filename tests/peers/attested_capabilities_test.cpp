/*
 * Checks how attested versions turn into live capability sets and into a stored record per peer.
 * Each attest call gets a scope with the store context, the local user's id and two flags: whether
 * this install speaks the feature, and whether the peer announced the version itself. The tests
 * then compare the live set with the record as read back from the store, because the two can
 * differ. Restoring refills the sets from such a record, and forgetting takes a peer out again.
 */
#include "peers/attested_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fake_env.h"
#include "base/log.h"
#include "testing/memory_stores.h"

namespace kestrane::peers {
namespace {

using AttestedVersions = std::vector<std::uint8_t>;

class AttestedCapabilitiesTest : public ::testing::Test {
 protected:
  // No record key is set: peer_capabilities is stored as plain bytes, so these records can be
  // written and compared without one.
  AttestedCapabilitiesTest() {
    store_ctx.state_store = &store;
    store_ctx.env = &env;
  }

  // The defaults are the ordinary case, in which an attestation counts: this install speaks the
  // feature and the peer has not announced it. The local user is "self".
  AttestationScope scope(bool own = true, bool announced = false) const {
    return AttestationScope{&store_ctx, "self", own, announced};
  }
  // The record as the next launch reads it; nothing when absent.
  std::optional<persistence::PeerCapabilities> record(const std::string& peer) const {
    // The load returns a variant, and each outcome other than a decoded record is folded into
    // nullopt.
    auto loaded = persistence::load_peer_capabilities(store_ctx, peer);
    if (const auto* caps = std::get_if<persistence::PeerCapabilities>(&loaded)) return *caps;
    return std::nullopt;
  }

  base::FakeEnv env;
  testing::MemoryProtocolStateStore store;
  persistence::PersistContext store_ctx;
  AttestedCapabilities sets;
};

// Who an attestation counts for: never the local user, never a peer that
// announced the version itself (not even its record changes), and the live
// set only while this install speaks the feature (the record all the same).
TEST_F(AttestedCapabilitiesTest, RichAttestationTakesOnlyWhatThePeerDidNotSayItself) {
  struct Case {
    const char* name;
    std::string peer;
    AttestedVersions versions;
    bool own;
    bool announced;
    bool in_set;
    // Empty means that no record may exist for the peer, which is stricter than a record with an
    // empty list.
    std::optional<AttestedVersions> stored;
  };
  // The rows share one live set and one store, so each has a peer of its own; a reused name would
  // inherit the earlier row's result. Dave shows the two sides apart, stored but not live, and
  // erin's ten versions are cut to 1 to 8.
  const std::vector<Case> cases = {
      {"attested", "alice", {1}, true, false, true, AttestedVersions{1}},
      {"local user", "self", {1}, true, false, false, std::nullopt},
      {"no version 1", "bob", {2, 3}, true, false, false, std::nullopt},
      {"announced itself", "carol", {1}, true, true, false, std::nullopt},
      {"own switch off", "dave", {1}, false, false, false, AttestedVersions{1}},
      {"first eight kept", "erin", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, false, true, AttestedVersions{1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sets.attest_rich_versions(scope(c.own, c.announced), c.peer, c.versions);
    EXPECT_EQ(sets.rich_v1(c.peer), c.in_set);
    auto stored = record(c.peer);
    EXPECT_EQ(stored.has_value(), c.stored.has_value());
    // A mismatch in presence is already reported above; this guard keeps the comparison from
    // dereferencing an empty optional.
    if (stored && c.stored) {
      EXPECT_EQ(stored->attested_rich_versions, *c.stored);
    }
  }
}

TEST_F(AttestedCapabilitiesTest, DataAttestationNeedsVersionTwoAndFillsVersionSixBeside) {
  // Version 2 is the entry condition and 6 an extra: {2, 6} sets both, {2} sets one, and {6} alone
  // sets nothing and writes nothing.
  sets.attest_data_versions(scope(), "alice", AttestedVersions{2, 6});
  EXPECT_TRUE(sets.data_v2("alice"));
  EXPECT_TRUE(sets.data_v6("alice"));
  ASSERT_TRUE(record("alice"));
  EXPECT_EQ(record("alice")->attested_data_versions, (AttestedVersions{2, 6}));

  sets.attest_data_versions(scope(), "bob", AttestedVersions{2});
  EXPECT_TRUE(sets.data_v2("bob"));
  EXPECT_FALSE(sets.data_v6("bob"));

  // Version 6 without 2 is no data capability at all.
  sets.attest_data_versions(scope(), "carol", AttestedVersions{6});
  EXPECT_FALSE(sets.data_v6("carol"));
  EXPECT_FALSE(record("carol"));

  // The second flag says that the peer announced the versions itself, which blocks the live sets
  // and the record alike.
  sets.attest_data_versions(scope(true, true), "dave", AttestedVersions{2, 6});
  EXPECT_FALSE(sets.data_v2("dave"));
  EXPECT_FALSE(record("dave"));
}

// The attested list replaces only itself: what the peer's key package
// announced stays, and the record is written again even when unchanged.
TEST_F(AttestedCapabilitiesTest, TheRecordKeepsTheAnnouncementsAndIsRewrittenEachTime) {
  persistence::PeerCapabilities announced;
  announced.env_versions = {1};
  // The 9 is there to tell replacing from merging: after {1} is attested, a merged list would
  // still hold it.
  announced.attested_rich_versions = {1, 9};
  announced.nostr_pubkey = std::string(64, 'a');
  persistence::persist_peer_capabilities(store_ctx, "alice", announced);

  sets.attest_rich_versions(scope(), "alice", AttestedVersions{1});
  sets.attest_data_versions(scope(), "alice", AttestedVersions{2});
  // Counted after the first data attestation, so the identical second one must account for exactly
  // one more write.
  const int writes = store.calls(testing::StoreOp::Store);
  sets.attest_data_versions(scope(), "alice", AttestedVersions{2});
  EXPECT_EQ(store.calls(testing::StoreOp::Store), writes + 1);

  auto stored = record("alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->env_versions, AttestedVersions{1});
  EXPECT_EQ(stored->attested_rich_versions, AttestedVersions{1});
  EXPECT_EQ(stored->attested_data_versions, AttestedVersions{2});
  EXPECT_EQ(stored->nostr_pubkey, std::string(64, 'a'));
}

TEST_F(AttestedCapabilitiesTest, AnUnreadableRecordIsLeftAloneWhileTheLiveSetKeepsTheChange) {
  // Put into the store directly, so the exact bytes are known and can be compared at the end.
  store.records[{"peer_capabilities", "alice"}] = base::to_bytes("{\"env_versions\":[1]}");
  // After a failed read the code cannot know what the record holds. Writing a new one would lose
  // the announced env_versions, so persisting is skipped and only the live set changes.
  store.fail(testing::StoreOp::Load,
             protocol::ProtocolStateError(protocol::ProtocolStateError::Kind::LoadFailed, "disk gone"));
  base::log::CaptureSink logs;
  sets.attest_rich_versions(scope(), "alice", AttestedVersions{1});
  EXPECT_TRUE(sets.rich_v1("alice"));
  EXPECT_EQ(logs.with_message("Peer capability record unreadable this session; not persisting the attested capability")
                .size(),
            1u);
  EXPECT_EQ(base::as_chars(store.records.at({"peer_capabilities", "alice"})), "{\"env_versions\":[1]}");
}

TEST_F(AttestedCapabilitiesTest, AFullSetIsEmptiedForANewcomerButNotForAPeerItHolds) {
  // A null store context leaves the calls nothing to write to, so filling the set to its cap stays
  // in memory.
  const AttestationScope live{nullptr, "self", true, false};
  for (std::size_t i = 0; i < kAttestedCapabilityCap; ++i)
    sets.attest_rich_versions(live, "peer" + std::to_string(i), AttestedVersions{1});
  ASSERT_EQ(sets.rich_v1_count(), kAttestedCapabilityCap);
  // Already a member, so the full set needs no room and keeps its size.
  sets.attest_rich_versions(live, "peer7", AttestedVersions{1});
  EXPECT_EQ(sets.rich_v1_count(), kAttestedCapabilityCap);
  // The set does not evict a single entry: it is emptied and then takes the newcomer, which is why
  // the count falls from the cap to 1.
  sets.attest_rich_versions(live, "newcomer", AttestedVersions{1});
  EXPECT_EQ(sets.rich_v1_count(), 1u);
  EXPECT_TRUE(sets.rich_v1("newcomer"));
}

TEST_F(AttestedCapabilitiesTest, ForgettingAndRestoringFollowTheOwnSwitches) {
  const AttestationScope live{nullptr, "self", true, false};
  sets.attest_rich_versions(live, "alice", AttestedVersions{1});
  sets.attest_data_versions(live, "alice", AttestedVersions{2, 6});
  // Removes both data versions but not the rich one, which goes with forget below.
  sets.forget_data("alice");
  EXPECT_TRUE(sets.rich_v1("alice"));
  EXPECT_FALSE(sets.data_v2("alice"));
  EXPECT_FALSE(sets.data_v6("alice"));
  sets.forget("alice");
  EXPECT_FALSE(sets.rich_v1("alice"));

  persistence::PeerCapabilities caps;
  caps.attested_rich_versions = {1};
  caps.attested_data_versions = {2, 6};
  // Fresh objects start empty, so what they report comes from restore alone. With both switches
  // off the stored lists are ignored; with both on, they fill the sets.
  AttestedCapabilities off;
  off.restore("alice", caps, false, false);
  EXPECT_FALSE(off.rich_v1("alice"));
  EXPECT_FALSE(off.data_v2("alice"));
  AttestedCapabilities on;
  on.restore("alice", caps, true, true);
  EXPECT_TRUE(on.rich_v1("alice"));
  EXPECT_TRUE(on.data_v2("alice"));
  EXPECT_TRUE(on.data_v6("alice"));
  // Takes no peer name, and alice's rich entry outlives it.
  on.clear_data();
  EXPECT_FALSE(on.data_v2("alice"));
  EXPECT_TRUE(on.rich_v1("alice"));
}

}  // namespace
}  // namespace kestrane::peers
