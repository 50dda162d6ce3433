// A username lookup through the handle, the test playing the relay that
// answers its query: claims that open but fail their checks count in the
// answer's rejected, an answer whose own Nostr signature fails is ignored
// uncounted, and a sound claim is the answer's one claim.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fake_env.h"
#include "crypto/nostr_event.h"
#include "crypto/nostr_keys.h"
#include "handle_fixture.h"
#include "mls/discovery_record.h"
#include "nostr_discovery/discovery_fixture.h"
#include "testing/scratch_dir.h"
#include "transport/nostr_event_builders.h"

namespace kestrane::ffi {
namespace {

using nostr_discovery::testing::Claimant;

// The event object a relay answers a query with, as its JSON text.
std::string claim_intake_event(base::Env& env, const crypto::NostrKeypair& author, const std::string& username,
                               const base::Bytes& record, bool spoil_signature = false) {
  // The tag and the seal key both come from the username alone, so any author can address an event
  // to a lookup of that name.
  const std::string tag = crypto::nostr_discovery_tag(username).value();
  const std::string seal = crypto::derive_discovery_seal_key(username).value().public_key_hex();
  crypto::NostrEvent event = transport::build_discovery_record_event(env, author, tag, seal, record).value();
  // Changes the first digit whatever it was: '0' becomes '1', anything else becomes '0'. The
  // signature stays well-formed hex and merely fails to verify.
  if (spoil_signature) event.sig[0] = event.sig[0] == '0' ? '1' : '0';
  const std::string frame = crypto::nostr_relay_event_frame(event).value();  // ["EVENT",{...}]
  // Cuts the object out of its frame: the prefix ["EVENT", is 9 characters and the closing bracket
  // 1, hence size minus 10. An 18-character frame gives the 8 characters from index 9.
  return frame.substr(9, frame.size() - 10);
}

int claim_intake_count(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(UsernameClaimIntake, ForgedClaimsAreRejectedAndBrokenEventsIgnored) {
  kestrane::testing::ScratchDir dir{"kestrane-username-claims", kestrane::testing::memory_temp_directory()};
  // The fake clock starts at the real current time and is shared by the handle, the claimants and
  // the events, so their times agree.
  auto env = std::make_shared<base::FakeEnv>(base::SystemEnv().wall_clock_ms());
  FfiConfig config = testing::valid_config();
  config.user_id = "alice";
  config.enable_nostr = true;
  config.nostr_cold_contact_enabled = true;
  config.nostr_username_discovery_enabled = true;
  auto started = testing::start_mls_handle(config, dir.path().string(), env);
  Kestrane& alice = *started.handle;
  // Discards the events of the start, so that the counts below see the lookup's alone.
  while (alice.poll_event()) {
  }

  ASSERT_TRUE(alice.resolve_username("carol").value());
  const auto query = alice.nostr_get_next_query();
  ASSERT_TRUE(query);

  const Claimant carol = nostr_discovery::testing::make_claimant(*env);
  const Claimant mallory = nostr_discovery::testing::make_claimant(*env);
  mls::DiscoveryRecordV1 forged = mallory.record("carol", 60);
  // One bit is flipped after signing, so the record still parses and fails on its identity
  // signature.
  forged.sig[0] ^= 1;
  mls::DiscoveryRecordV1 borrowed = carol.record("carol", 70);
  // The address is swapped after carol's record was made, so the record names mallory while the
  // rest remains carol's.
  borrowed.address = mallory.address();
  auto written = [](const mls::DiscoveryRecordV1& r) { return base::to_bytes(mls::serialize_discovery_record(r)); };
  const struct {
    const char* what;
    std::string event;
  } answers[] = {
      {"a sound claim", claim_intake_event(*env, carol.author, "carol", carol.claim("carol", 50))},
      {"a bad identity signature", claim_intake_event(*env, mallory.author, "carol", written(forged))},
      {"another's address", claim_intake_event(*env, mallory.author, "carol", written(borrowed))},
      {"carol's claim published under mallory's Nostr key",
       claim_intake_event(*env, mallory.author, "carol", carol.claim("carol", 80))},
      {"a claim of another username", claim_intake_event(*env, mallory.author, "carol", mallory.claim("dave", 90))},
      {"a Nostr signature that does not verify",
       claim_intake_event(*env, mallory.author, "carol", mallory.claim("carol", 100), true)},
  };
  for (const auto& a : answers) {
    // Every answer is taken without an error, the bad ones included; the verdicts show only in the
    // result event read after the query completes.
    auto taken = alice.nostr_query_event_received(query->query_id, a.event);
    EXPECT_TRUE(taken) << a.what << ": " << taken.error().display();
  }
  alice.nostr_query_completed(query->query_id);

  std::string events;
  while (auto e = alice.poll_event()) events += *e + "\n";
  ASSERT_EQ(claim_intake_count(events, "\"type\":\"username_resolved\""), 1) << events;
  // Six answers split as 1 + 4 + 1: the sound claim, four that open but fail a check, and the one
  // with the spoiled Nostr signature, which is left out of the count.
  EXPECT_NE(events.find("\"rejected\":4"), std::string::npos) << events;
  EXPECT_NE(events.find("\"truncated\":0"), std::string::npos) << events;
  EXPECT_EQ(claim_intake_count(events, "\"address\":"), 1) << events;
  EXPECT_NE(events.find(base::encode_address(carol.address())), std::string::npos) << events;
}

}  // namespace
}  // namespace kestrane::ffi
