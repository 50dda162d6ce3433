/*
 * Checks how deletions, p-tagged events, sealed frames and records become signed Nostr events, and
 * how publication ids are parsed back into a kind and a name. The first test fixes the key and the
 * times, so it can compare exact ids and signatures and catches a change of a single serialised
 * byte. The sealing tests draw random keys instead; they open the content with the matching secret
 * key and have the fixture recompute id and signature from the JSON form.
 */
#include "transport/nostr_event_builders.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fake_env.h"
#include "base/hex.h"
#include "crypto/nip44.h"
#include "transport/nostr_fixture.h"

namespace kestrane::transport {
namespace {

using testing::nostr_event_is_valid;

// The secret key of BIP-340 test vector 1.
crypto::NostrKeypair builders_golden_key() {
  auto secret = base::from_hex("b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a").value();
  return crypto::NostrKeypair(crypto::Secp256k1KeyPair::from_secret(secret).value());
}

nlohmann::json builders_as_json(const crypto::NostrEvent& e) {
  return testing::relay_event(crypto::nostr_relay_event_frame(e).value());
}

// Ids and signatures computed apart from this code base: the id with
// python3's hashlib over json.dumps([0,pubkey,created_at,kind,tags,content],
// separators=(',',':'), ensure_ascii=False), the signature with the BIP-340
// reference algorithm (zero auxiliary randomness).
TEST(NostrEventBuilders, GoldenEvents) {
  const auto key = builders_golden_key();
  // The public key is hashed into each id below, so a mistake in key derivation stops the test
  // here and not at an id that is harder to read.
  ASSERT_EQ(key.public_key_hex(), "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  // The fake clock counts milliseconds. Ending in 999 it shows that created_at is cut to whole
  // seconds: rounding would give 1'700'000'001.
  base::FakeEnv env(1'700'000'000'999);

  // Thirty-two times "5c" makes 64 hex digits, the length of a 32-byte hash in hex.
  const std::string tag = [] {
    std::string t;
    for (int i = 0; i < 32; ++i) t += "5c";
    return t;
  }();
  auto del = build_discovery_deletion_event(env, key, tag);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, 5u);
  EXPECT_EQ(del->created_at, 1'700'000'000);
  EXPECT_EQ(del->content, "");
  ASSERT_EQ(del->tags.size(), 2u);
  // The deletion names its target by kind, author and d tag, not by event id, so it needs no
  // record of which event was published last.
  EXPECT_EQ(del->tags[0], (std::vector<std::string>{"a", "30777:" + key.public_key_hex() + ":" + tag}));
  EXPECT_EQ(del->tags[1], (std::vector<std::string>{"k", "30777"}));
  EXPECT_EQ(del->id, "cb5d84dd8312644b88b8f20c07ceee98a9e52018471886e2e5dfbec280c09bb8");
  EXPECT_EQ(del->sig,
            "193e8dfdfe94795df9aa301abdf71aed3791886e597d26e9e0f77fcf06877cb97f867d6bbd95cee31c118ed0c59c70e925a7dcc28a"
            "786240ff39a9a9a2435d48");

  std::string peer_tag;
  for (int i = 0; i < 32; ++i) peer_tag += "cd";
  // Newline, quote, backslash, tab, a two-byte UTF-8 character and control byte 0x01 go through
  // different escaping rules. The id hashes the escaped text, so one escape written differently
  // changes it.
  auto plain = build_p_tagged_event(key, 4, peer_tag, "line\n\"quoted\" \\ tab\t \xc3\xa9 \x01 end", 1'700'000'123);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "d19435242f9d762cc857f21feaff7c94dc8d8b2238cf9090c82d92b527172ab4");
  EXPECT_EQ(plain->sig,
            "9f0740d762a77937c877bb329f9f413ab3b2419eed81a058ca8a90c7da3e0f5e51eb75b6a24b34a1758cd1b4cebb32911cc8ab8146"
            "542c5e20fb99e4abb7422c");
  EXPECT_TRUE(nostr_event_is_valid(builders_as_json(*del)));
  EXPECT_TRUE(nostr_event_is_valid(builders_as_json(*plain)));
}

TEST(NostrEventBuilders, SealedFrameOpensWithTheConversationKey) {
  base::FakeEnv env;
  const auto recipient = crypto::generate_nostr_keypair(crypto::Random(env)).value();
  const base::Bytes frame = base::to_bytes("{\"frame\":\"bytes\"}");
  std::set<std::string> authors;
  for (int i = 0; i < 3; ++i) {
    auto e = build_sealed_frame_event(env, recipient.public_key_hex(), "ab", frame);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->kind, kNostrKindSealedFrame);
    EXPECT_EQ(e->tags, (crypto::NostrTags{{"p", "ab"}}));
    EXPECT_LE(e->created_at, 1'700'000'000);
    // Sealed frames are dated up to an hour back and not into the future: with the clock at
    // 1'700'000'000 the earliest time is 1'699'996'400.
    EXPECT_GE(e->created_at, 1'700'000'000 - 3'600);
    EXPECT_NE(e->pubkey, recipient.public_key_hex());
    authors.insert(e->pubkey);
    EXPECT_TRUE(nostr_event_is_valid(builders_as_json(*e)));
    auto author = base::from_hex(e->pubkey).value();
    // The conversation key comes out the same from either side, so the recipient's secret with the
    // author's public key is enough; the author's secret is not needed.
    auto conversation = crypto::nip44_conversation_key(recipient, author).value();
    auto payload = base::base64_decode(e->content).value();
    // The first byte of a NIP-44 payload is its version.
    EXPECT_EQ(payload[0], 2);
    EXPECT_EQ(crypto::nip44_decrypt_with_key(conversation, payload).value(), frame);
  }
  EXPECT_EQ(authors.size(), 3u) << "every sealed frame has its own author";
}

TEST(NostrEventBuilders, RecordEventsSealToTheNamedKey) {
  base::FakeEnv env;
  const auto own = crypto::generate_nostr_keypair(crypto::Random(env)).value();
  const auto seal = crypto::generate_nostr_keypair(crypto::Random(env)).value();
  const base::Bytes record = base::to_bytes("record");
  auto kp = build_key_package_record_event(env, own, "routing", seal.public_key_hex(), "slot1", record);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->kind, kNostrKindKeyPackageRecord);
  EXPECT_EQ(kp->pubkey, own.public_key_hex());
  EXPECT_EQ(kp->tags, (crypto::NostrTags{{"d", "slot1"}, {"p", "routing"}}));
  // Opening takes the secret of the seal key and the public key of the author, so "routing" in the
  // p tag plays no part in who can read the record.
  EXPECT_EQ(crypto::nip44_decrypt(seal, own.public_key_hex(), base::base64_decode(kp->content).value()).value(), record);
  auto disc = build_discovery_record_event(env, own, "dtag", seal.public_key_hex(), record);
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->kind, kNostrKindDiscoveryRecord);
  // The discovery builder takes a single tag and writes it twice: as d, which makes the event
  // replaceable, and as p, which lookups filter on.
  EXPECT_EQ(disc->tags, (crypto::NostrTags{{"d", "dtag"}, {"p", "dtag"}}));
  EXPECT_TRUE(nostr_event_is_valid(builders_as_json(*kp)));
  EXPECT_TRUE(nostr_event_is_valid(builders_as_json(*disc)));

  struct Refusal {
    std::string key;
    std::string text;
  } refusals[] = {
      {"zz", "Crypto error: Invalid record-seal pubkey: Invalid character"},
      {"abc", "Crypto error: Invalid record-seal pubkey: Odd number of digits"},
  };
  // "zz" has an even length but no hex digits, while "abc" has good digits but an odd count, so
  // the two reach different checks.
  for (const auto& r : refusals) {
    auto e = build_key_package_record_event(env, own, "routing", r.key, "slot1", record);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), r.text);
  }
  auto bad = build_sealed_frame_event(env, "not hex", "ab", record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), protocol::TransportError::Kind::Crypto);
}

TEST(NostrEventBuilders, PublicationIds) {
  using K = NostrPublicationId::Kind;
  // The prefix has to match exactly, case and colon included. A key-package id with nothing after
  // the colon still parses, with an empty name, and a deletion id drops whatever follows its
  // prefix.
  struct Case {
    std::string id;
    std::optional<NostrPublicationId> want;
  } cases[] = {
      {"__nostr_kp__:", NostrPublicationId{K::KeyPackage, ""}},
      {"__nostr_kp__:slot", NostrPublicationId{K::KeyPackage, "slot"}},
      {"__nostr_disc__:tag", NostrPublicationId{K::Discovery, "tag"}},
      {"__nostr_del__:anything", NostrPublicationId{K::Deletion, ""}},
      {"__nostr_kp_", std::nullopt},
      {"__NOSTR_KP__:x", std::nullopt},
      {"00112233-4455-4677-8899-aabbccddee01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nostr_publication_id(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace kestrane::transport
