/*
 * Tests how a username claim is published, replaced, withdrawn, retried and restored, using a fake
 * clock, an in-memory store and a real transport object whose queue is read directly. A test
 * changes the profile name or the transport's state, moves the clock with pass() so that the claim
 * runs again, and then reads the result in three places: the claim object, the events taken out by
 * drained() and the record read by stored(). Publishing only queues an event; the tests play the
 * relay by calling confirm_sent or report_send_failure, and the claim takes that in on its next
 * pass.
 */
#include "nostr_discovery/discovery_claim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "crypto/nostr_event.h"
#include "transport/nostr_event_builders.h"
#include "base/log.h"
#include "crypto/nip44.h"
#include "nostr_discovery/discovery_fixture.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "testing/memory_stores.h"

namespace kestrane::nostr_discovery {
namespace {

class DiscoveryClaimTest : public ::testing::Test {
 public:
  void SetUp() override {
    persist.state_store = &store;
    persist.record_key.emplace();
    persist.record_key->fill(7);
    persist.env = env.get();
    nostr = transport::NostrTransport::create(env, testing::discovery_address(1)).value();
    nostr->set_username_discovery_enabled(true);
    nostr->set_status(protocol::TransportStatus::Available);
    claim = make_claim();
  }
  void TearDown() override { persist.state_store = nullptr; }

  std::unique_ptr<DiscoveryClaim> make_claim() {
    DiscoveryIdentity identity{[this] { return std::optional<std::string>(base::encode_address(me.address())); },
                               [this]() -> mls::MlsResult<base::Bytes> {
                                 const auto& k = me.identity.public_key().bytes();
                                 return base::Bytes(k.begin(), k.end());
                               },
                               [this](base::ByteView data) -> mls::MlsResult<base::Bytes> {
                                 const auto sig = me.identity.sign(data);
                                 return base::Bytes(sig.begin(), sig.end());
                               }};
    // Transport and profile are handed over as functions, so a test that assigns profile changes
    // what the next pass sees without building a new claim.
    return std::make_unique<DiscoveryClaim>(
        env, [this] { return nostr; }, [this] { return profile; }, std::move(identity), &persist);
  }

  // The next pass, a minute after the last.
  void pass() {
    // The clock has to move first: a run less than 60,000 ms after the previous one does nothing.
    env->advance_ms(60'000);
    claim->maintain_discovery_claim();
  }

  // Drains what the transport publishes: username → (message id, opened record text).
  std::map<std::string, std::pair<std::string, std::string>> drained(const std::vector<std::string>& usernames) {
    // Empties the whole queue, including events for names that were not asked for, which are
    // dropped. If a name was queued twice, the later record wins.
    std::map<std::string, std::pair<std::string, std::string>> out;
    while (true) {
      auto item = nostr->get_next_signed_event().value();
      if (!item) break;
      if (!item->message_id.starts_with(transport::kNostrDiscoveryIdPrefix)) continue;
      // The relay frame is a JSON array with the event as its second element.
      auto event = nlohmann::json::parse(item->relay_frame)[1];
      for (const std::string& u : usernames) {
        // The message id depends only on the username, so a claim and a later tombstone for the
        // same name share one id.
        if (item->message_id != std::string(transport::kNostrDiscoveryIdPrefix) + crypto::nostr_discovery_tag(u).value())
          continue;
        // The sealing key comes from the username alone, so a record can be opened by whoever
        // knows the name.
        auto key = crypto::derive_discovery_seal_key(u).value();
        auto plain = crypto::nip44_decrypt(key, event["pubkey"].get<std::string>(),
                                           base::base64_decode(event["content"].get<std::string>()).value());
        out[u] = {item->message_id, std::string(base::as_chars(plain.value()))};
      }
    }
    return out;
  }

  std::optional<DiscoveryClaimState> stored() {
    auto r = persistence::load_protocol_state_record(persist, store, kDiscoveryClaimKeyType, "current", nullptr);
    // A failed load and a missing record both give nothing here; a record that is found but cannot
    // be parsed makes value() fail instead.
    auto* found = r ? std::get_if<persistence::ReadFound>(&*r) : nullptr;
    if (!found) return std::nullopt;
    return read_discovery_claim_state(base::as_chars(found->value)).value();
  }

  // Declaration order matters in these members: me is made from env, so env comes first, and claim
  // comes last so that it is destroyed before the objects its functions and pointer refer to.
  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  kestrane::testing::MemoryProtocolStateStore store;
  persistence::PersistContext persist;
  testing::Claimant me = testing::make_claimant(*env);
  std::shared_ptr<transport::NostrTransport> nostr;
  std::optional<std::string> profile = "Carol";
  std::unique_ptr<DiscoveryClaim> claim;
};

TEST_F(DiscoveryClaimTest, ClaimIsPublishedSignedAndPersisted) {
  claim->maintain_discovery_claim();
  EXPECT_EQ(claim->claimed_username(), "carol");
  EXPECT_TRUE(claim->claim_published());
  auto out = drained({"carol"});
  ASSERT_TRUE(out.contains("carol"));
  auto parsed = mls::parse_discovery_record(out["carol"].second).value();
  const auto& record = *std::get<std::unique_ptr<mls::DiscoveryRecordV1>>(parsed);
  const auto author = base::from_hex(nostr->public_key_hex()).value();
  EXPECT_TRUE(mls::verify_discovery_record(record, "carol", author));
  EXPECT_EQ(record.issued_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(stored(), (DiscoveryClaimState{"carol", {}}));
  // Within the minute nothing runs; after it, a published claim is not sent again.
  env->advance_ms(59'999);
  // The name changes one millisecond too early to be noticed and is put back before the next pass,
  // so dave is never claimed.
  profile = "dave";
  claim->maintain_discovery_claim();
  EXPECT_EQ(claim->claimed_username(), "carol");
  profile = "Carol";
  pass();
  EXPECT_TRUE(drained({"carol"}).empty());
}

TEST_F(DiscoveryClaimTest, ChangingTheUsernameWithdrawsTheOldOneUntilItLands) {
  claim->maintain_discovery_claim();
  drained({"carol"});
  profile = "dave";
  pass();
  EXPECT_EQ(claim->claimed_username(), "dave");
  EXPECT_EQ(claim->owed_retractions(), std::vector<std::string>{"carol"});
  auto out = drained({"carol", "dave"});
  EXPECT_EQ(out["carol"].second, mls::kDiscoveryTombstoneText);
  EXPECT_TRUE(out.contains("dave"));
  EXPECT_EQ(stored(), (DiscoveryClaimState{"dave", {"carol"}}));
  // Still owed: published again on the next pass; once it lands, forgotten.
  pass();
  const auto again = drained({"carol"});
  ASSERT_TRUE(again.contains("carol"));
  nostr->confirm_sent(again.at("carol").first);
  pass();
  EXPECT_TRUE(claim->owed_retractions().empty());
  EXPECT_EQ(stored(), (DiscoveryClaimState{"dave", {}}));
}

TEST_F(DiscoveryClaimTest, DiscoveryOffAndTheBoundOfOwedRetractions) {
  base::log::CaptureSink logs;
  // Nine names in turn leave user8 claimed and user0 to user7 owed. Clearing the profile then adds
  // user8 as a ninth, which pushes out user0, so the list runs from user1 to user8 and the warning
  // is logged once.
  for (int i = 0; i < 9; ++i) {
    profile = "user" + std::to_string(i);
    pass();
  }
  profile = std::nullopt;
  pass();
  EXPECT_EQ(claim->claimed_username(), std::nullopt);
  ASSERT_EQ(claim->owed_retractions().size(), kMaxOwedRetractions);
  EXPECT_EQ(claim->owed_retractions().front(), "user1");
  EXPECT_EQ(claim->owed_retractions().back(), "user8");
  EXPECT_EQ(logs.with_message("Too many un-landed username retractions; giving up on the oldest. Its claim may stand "
                              "until its key packages expire")
                .size(),
            1u);
  // A usable name is set again so that the switch is the only reason for claiming nothing. The
  // queue is emptied before the pass so that the count below covers just what that pass queued.
  profile = "user8";
  nostr->set_username_discovery_enabled(false);
  drained({});
  pass();
  EXPECT_EQ(claim->claimed_username(), std::nullopt) << "discovery is off";
  EXPECT_EQ(nostr->publications().queued_discovery(), kMaxOwedRetractions) << "tombstones still go out";
}

TEST_F(DiscoveryClaimTest, FailedClaimIsRepublishedWithBackoff) {
  claim->maintain_discovery_claim();
  const std::string id = drained({"carol"}).at("carol").first;
  // First failure: again on the next pass; second: 60 s later; third: 120 s.
  nostr->report_send_failure(id);
  // With the first publication at 0 s, this pass at 60 s sees the first failure and sends at once.
  // The second is seen at 120 s and retried at 180 s; the third is seen at 240 s, so the pass at
  // 300 s stays quiet and the one at 360 s sends.
  pass();
  EXPECT_TRUE(drained({"carol"}).contains("carol"));
  nostr->report_send_failure(id);
  pass();  // takes the failure in: backing off 60 s from now
  EXPECT_FALSE(claim->claim_published());
  EXPECT_TRUE(drained({"carol"}).empty());
  pass();
  EXPECT_TRUE(drained({"carol"}).contains("carol"));
  nostr->report_send_failure(id);
  pass();
  pass();
  EXPECT_TRUE(drained({"carol"}).empty()) << "120 s after the third failure";
  pass();
  EXPECT_TRUE(drained({"carol"}).contains("carol"));
}

TEST(PublicationBackoff, DelaysAndTheQuietWindow) {
  PublicationBackoff b{0, 0, 0};
  const std::uint64_t s = 1'000'000'000;
  // After the first failure, which costs no wait, the delay doubles from 60 s; twice 960 would be
  // 1,920, so it stops at 1,800.
  const std::uint64_t delays[] = {0, 60, 120, 240, 480, 960, 1800, 1800};
  std::uint64_t now = 10 * s;
  for (std::uint64_t d : delays) {
    b.note_failure(now);
    EXPECT_EQ(b.next_attempt_ns - now, d * s) << b.failures;
    now += 1800 * s;  // exactly 1,800 s still counts as inside the window
  }
  // One nanosecond past the window since the last failure, the count starts over: this failure is
  // number one again and may be retried at once.
  now += 1;
  b.note_failure(now);
  EXPECT_EQ(b.failures, 1u);
  EXPECT_EQ(b.next_attempt_ns, now);
}

TEST_F(DiscoveryClaimTest, RestoreForms) {
  // An empty want means that the text must be refused and logged. A bare string or a one-element
  // array is read as a claim with nothing owed, and an unknown member is ignored, but a name that
  // is not in lower case or a repeated member spoils the whole record.
  struct Case {
    std::string stored;
    std::optional<DiscoveryClaimState> want;
  } cases[] = {
      {"{\"claim\":\"carol\",\"retracting\":[\"dave\"]}", DiscoveryClaimState{"carol", {"dave"}}},
      {"{\"retracting\":[\"dave\"],\"other\":1}", DiscoveryClaimState{std::nullopt, {"dave"}}},
      {"[\"carol\"]", DiscoveryClaimState{"carol", {}}},
      {"\"carol\"", DiscoveryClaimState{"carol", {}}},
      {"null", DiscoveryClaimState{}},
      {"{\"claim\":\"Carol\"}", std::nullopt},
      {"{\"claim\":\"carol\",\"claim\":\"dave\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Called again by hand for a new transport and claim. The store is kept, and each case
    // overwrites the record of the one before.
    SetUp();
    ASSERT_TRUE(persistence::persist_protocol_state_record(persist, store, kDiscoveryClaimKeyType, "current",
                                                           base::as_bytes(c.stored)));
    // Opened after the record is written and once per case, so the count covers only what this
    // restore logs.
    base::log::CaptureSink logs;
    claim->restore();
    const DiscoveryClaimState got{claim->claimed_username(), claim->owed_retractions()};
    EXPECT_EQ(got, c.want.value_or(DiscoveryClaimState{})) << c.stored;
    EXPECT_EQ(logs.with_message("Corrupted Nostr discovery claim; starting fresh").size(), c.want ? 0u : 1u) << c.stored;
    EXPECT_FALSE(claim->claim_published());
    claim->roll_back_restore();
    EXPECT_EQ(claim->claimed_username(), std::nullopt);
  }
  EXPECT_EQ(write_discovery_claim_state({"carol", {"dave", "erin"}}),
            "{\"claim\":\"carol\",\"retracting\":[\"dave\",\"erin\"]}");
}

}  // namespace
}  // namespace kestrane::nostr_discovery
