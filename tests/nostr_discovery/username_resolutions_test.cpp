/*
 * Drives the owner of username lookups against a NostrTransport and a fake clock, from the request
 * to the single event that answers it. A test asks for a name, pulls the query from the transport,
 * notes the minted id, feeds records under that id, and then emits, lets time run out or stops.
 * Until the id is noted a lookup is pending; afterwards it is an open resolution. Answers reach
 * the test through the event callback, which appends them to one vector shared by the whole test.
 */
#include "nostr_discovery/username_resolutions.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "nostr_discovery/discovery_fixture.h"
#include "protocol_api/event/group_events.h"

namespace kestrane::nostr_discovery {
namespace {

using protocol::event::UsernameResolved;

class UsernameResolutionsTest : public ::testing::Test {
 public:
  // Runs before each test and again for each row of Refusals. The two flags are set back first,
  // since a row may have cleared them, and the transport and owner are replaced by fresh ones. The
  // collected answers are left as they are.
  void SetUp() override {
    registered = true;
    running = true;
    nostr = transport::NostrTransport::create(env, testing::discovery_address(1)).value();
    nostr->set_username_discovery_enabled(true);
    // The owner asks for the transport and the running state through lambdas that read the fixture
    // at call time, so a test can flip a flag after construction and the next call sees it.
    owner = std::make_unique<UsernameResolutions>(
        env, [this] { return registered ? nostr : nullptr; }, [this] { return running; },
        [this](protocol::ProtocolEvent e) {
          // Other event kinds are ignored, so the size of answers counts username answers alone.
          if (auto* u = e.get<UsernameResolved>()) answers.push_back(*u);
        });
  }

  // What the host adapter of nostr_get_next_query does.
  std::string mint() {
    auto q = nostr->get_next_query().value();
    EXPECT_TRUE(q && q->username);
    // The id comes from the transport, so the query has to be pulled before it can be noted.
    // Pulling takes the lookup off the transport's queue; noting opens the resolution that records
    // are later matched to.
    owner->note_discovery_query_minted(q->query_id, *q->username);
    return q->query_id;
  }

  std::shared_ptr<base::FakeEnv> env = std::make_shared<base::FakeEnv>();
  std::shared_ptr<transport::NostrTransport> nostr;
  bool registered = true;
  bool running = true;
  std::vector<UsernameResolved> answers;
  // Declared last and so destroyed first, while the transport, flags and answers its lambdas use
  // still exist.
  std::unique_ptr<UsernameResolutions> owner;
};

// Three different causes, no transport, discovery off and cold contact off, share one message,
// while a bad name and a stopped protocol have their own.
TEST_F(UsernameResolutionsTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(UsernameResolutionsTest&)> setup;
    std::string username;
    std::string display;
  } cases[] = {
      {"not a username", [](auto&) {}, " \t", "Not a resolvable username: username is empty or whitespace after normalization"},
      {"no transport", [](auto& t) { t.registered = false; }, "carol",
       "Invalid configuration: " + std::string(kUsernameDiscoveryDisabled)},
      {"discovery off", [](auto& t) { t.nostr->set_username_discovery_enabled(false); }, "carol",
       "Invalid configuration: " + std::string(kUsernameDiscoveryDisabled)},
      {"cold contact off", [](auto& t) { t.nostr->set_cold_contact_enabled(false); }, "carol",
       "Invalid configuration: " + std::string(kUsernameDiscoveryDisabled)},
      {"not running", [](auto& t) { t.running = false; }, "carol", "Protocol not started"},
  };
  // The rows build their expected text from this same constant, so they would follow a change to
  // it unnoticed; the length check does not.
  EXPECT_EQ(kUsernameDiscoveryDisabled.size(), 120u);
  for (const auto& c : cases) {
    // Without a fresh fixture, a switch turned off by one row would still be off in the next,
    // which could then be refused for the wrong cause.
    SetUp();
    c.setup(*this);
    auto r = owner->resolve_username(c.username);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_EQ(owner->pending_lookups(), 0u);
  }
}

// True means a new lookup was queued, false that one with the same normal form is already under
// way.
TEST_F(UsernameResolutionsTest, OneLookupPerNormalFormAndTheQueueBound) {
  EXPECT_EQ(owner->resolve_username("Carol"), true);
  EXPECT_EQ(owner->resolve_username("carol"), false);
  mint();
  EXPECT_EQ(owner->resolve_username("CAROL"), false) << "its query is out";
  EXPECT_EQ(nostr->lookups().queued_username_lookups(), 0u);
  // Carol's minted lookup has left the queue and takes none of its room: user0 to user63 fill all
  // 64 places, and the next name gets an error instead of pushing an older one out.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(owner->resolve_username("user" + std::to_string(i)), true);
  auto full = owner->resolve_username("one more");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "Too many username lookups in flight; retry shortly");
}

TEST_F(UsernameResolutionsTest, EveryLookupIsAnsweredOnce) {
  ASSERT_TRUE(owner->resolve_username("never pulled"));
  // The limit is exclusive: at exactly 30,000 ms the lookup still waits, and at 30,001 ms it is
  // answered with no claims.
  env->advance_ms(30'000);
  owner->expire_username_lookups();
  EXPECT_TRUE(answers.empty()) << "30.000 s is not over";
  env->advance_ms(1);
  owner->expire_username_lookups();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].username, "never pulled");
  EXPECT_TRUE(answers[0].claims.empty());
  EXPECT_EQ(nostr->lookups().queued_username_lookups(), 0u) << "cancelled in the transport too";

  ASSERT_TRUE(owner->resolve_username("carol"));
  const std::string q = mint();
  // The first emit answers and closes the resolution. The repeat and the unknown id find nothing
  // open, so the count goes from 1 to 2 and stays there.
  owner->emit_username_resolution(q);
  owner->emit_username_resolution(q);
  owner->emit_username_resolution("never open");
  EXPECT_EQ(answers.size(), 2u);

  // Answered before the minting was noted: no resolution opens.
  ASSERT_TRUE(owner->resolve_username("dave"));
  // Pulled by hand because mint() would note the id at once. The stop falls between the two steps
  // and answers dave while he is still pending.
  auto late = nostr->get_next_query().value();
  owner->answer_all_at_stop();
  EXPECT_EQ(answers.size(), 3u);
  owner->note_discovery_query_minted(late->query_id, "dave");
  EXPECT_EQ(owner->open_resolutions(), 0u);
  base::log::CaptureSink logs;
  // The late note opened nothing, so this record has no resolution to join; it is logged and
  // yields no answer, as the count of 4 after erin confirms.
  owner->handle_discovery_record(late->query_id, "ab", base::to_bytes("{}"));
  EXPECT_EQ(logs.with_message("Discovery record for an unknown resolution").size(), 1u);

  // A minted query times out 30 s after minting.
  ASSERT_TRUE(owner->resolve_username("erin"));
  mint();
  env->advance_ms(30'001);
  owner->expire_username_lookups();
  EXPECT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers.back().username, "erin");
}

// One lookup is open and one still queued, so the stop has to empty both places.
TEST_F(UsernameResolutionsTest, StopAnswersOpenAndPendingLookupsOnce) {
  ASSERT_TRUE(owner->resolve_username("open"));
  mint();
  ASSERT_TRUE(owner->resolve_username("pending"));
  owner->answer_all_at_stop();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(owner->open_resolutions() + owner->pending_lookups(), 0u);
  EXPECT_EQ(nostr->lookups().queued_username_lookups(), 0u);
  // Past the 30 s limit, so a lookup that had survived the stop would be answered a second time
  // here.
  env->advance_ms(31'000);
  owner->expire_username_lookups();
  owner->answer_all_at_stop();
  EXPECT_EQ(answers.size(), 2u);
}

TEST_F(UsernameResolutionsTest, DisplacementAtTheBoundAndOnCollision) {
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(owner->resolve_username("u" + std::to_string(i)));
    ids.push_back(mint());
    // Gives each resolution its own minting time, which makes u0 the oldest without a tie.
    env->advance_ms(1);
  }
  // The 33rd resolution meets a bound of 32: u0 is answered early and gives up its place, so the
  // count stays at 32.
  ASSERT_TRUE(owner->resolve_username("u32"));
  mint();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].username, "u0");
  EXPECT_EQ(owner->open_resolutions(), 32u);

  base::log::CaptureSink logs;
  ASSERT_TRUE(owner->resolve_username("again"));
  nostr->get_next_query().value();
  // Passing u5's id in place of the pulled one stages the collision. The resolution that held the
  // id is answered before the newcomer takes it over, so u5's caller still hears back.
  owner->note_discovery_query_minted(ids[5], "again");
  EXPECT_EQ(logs.with_message("Discovery query id collision; flushing the resolution it displaces").size(), 1u);
  EXPECT_EQ(answers.back().username, "u5");
}

TEST_F(UsernameResolutionsTest, DiscoveryIntake) {
  const auto alice = testing::make_claimant(*env);
  const auto bob = testing::make_claimant(*env);
  ASSERT_TRUE(owner->resolve_username("carol"));
  const std::string q = mint();

  auto forged = alice.record("carol", 50);
  // Changes the signature after the record was made, leaving the rest of it intact.
  forged.sig[0] ^= 1;
  auto other_name = alice.record("dave", 50);
  const auto mallory = testing::make_claimant(*env);
  struct Step {
    std::string name;
    std::string author;
    base::Bytes plaintext;
    std::uint32_t rejected;
  } steps[] = {
      {"alice at 200", alice.author_hex(), alice.claim("carol", 200), 0},
      {"alice older", alice.author_hex(), alice.claim("carol", 100), 0},
      {"alice same time", alice.author_hex(), alice.claim("carol", 200), 0},
      {"bob", bob.author_hex(), bob.claim("carol", 10), 0},
      {"undecodable", bob.author_hex(), base::to_bytes("{"), 1},
      {"author not hex", "zz", alice.claim("carol", 300), 2},
      {"forged signature", alice.author_hex(), base::to_bytes(mls::serialize_discovery_record(forged)), 3},
      {"another username", alice.author_hex(), base::to_bytes(mls::serialize_discovery_record(other_name)), 4},
      {"not in normal form", alice.author_hex(), alice.claim("Carol", 300), 5},
      {"published under a foreign key", mallory.author_hex(), alice.claim("carol", 400), 6},
  };
  for (const auto& s : steps) owner->handle_discovery_record(q, s.author, s.plaintext);
  // Bob retracts; his later records are ignored without counting.
  owner->handle_discovery_record(q, bob.author_hex(), base::to_bytes(mls::kDiscoveryTombstoneText));
  owner->handle_discovery_record(q, bob.author_hex(), bob.claim("carol", 20));
  owner->emit_username_resolution(q);
  ASSERT_EQ(answers.size(), 1u);
  const auto& a = answers[0];
  // The six bad steps, from the undecodable text to the foreign key, account for the whole count.
  // Alice's older and equal claims and Bob's record after his retraction add nothing to it.
  EXPECT_EQ(a.rejected, 6u);
  EXPECT_EQ(a.truncated, 0u);
  // Bob's claim at 10 went with his tombstone, and his newer one at 20 does not bring it back,
  // which leaves Alice alone.
  ASSERT_EQ(a.claims.size(), 1u);
  EXPECT_EQ(a.claims[0].address, base::encode_address(alice.address()));
  // The records at 300 and 400 were rejected, so their later times cannot displace the claim at
  // 200.
  EXPECT_EQ(a.claims[0].issued_at_ms, 200);
  EXPECT_EQ(a.claims[0].public_key.size(), 44u);
}

TEST_F(UsernameResolutionsTest, ClaimCeiling) {
  ASSERT_TRUE(owner->resolve_username("carol"));
  const std::string q = mint();
  std::vector<testing::Claimant> claimants;
  // One more author than the 32 claims an answer holds, so 33 - 32 = 1 is reported as truncated.
  for (int i = 0; i < 33; ++i) claimants.push_back(testing::make_claimant(*env));
  for (const auto& c : claimants) owner->handle_discovery_record(q, c.author_hex(), c.claim("carol", 1));
  // The first author already has a place, so the claim at 9 replaces the one at 1 without needing
  // room or adding to the truncated count.
  owner->handle_discovery_record(q, claimants[0].author_hex(), claimants[0].claim("carol", 9));
  owner->emit_username_resolution(q);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].claims.size(), 32u);
  EXPECT_EQ(answers[0].truncated, 1u);
  const auto newest = std::count_if(answers[0].claims.begin(), answers[0].claims.end(),
                                    [](const auto& c) { return c.issued_at_ms == 9; });
  EXPECT_EQ(newest, 1) << "a held author's newer record still replaces its claim";
}

}  // namespace
}  // namespace kestrane::nostr_discovery
