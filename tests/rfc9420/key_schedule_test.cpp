/*
 * Recomputes the key schedule, PSK secrets and transcript hashes from JSON test vectors and
 * compares each result with the recorded one. Cases whose cipher suite CipherSuite::from_id does
 * not know are skipped and tallied. Each vector test ends by checking the exact number of cases
 * compared, so a run that skipped everything cannot pass. Within a key schedule case the epochs
 * form a chain, where each starts from the init secret derived in the one before.
 */
#include "rfc9420/key_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "mls_vectors.h"
#include "rfc9420/transcript.h"

namespace rfc9420 {
namespace {

using testing::bytes;
using testing::hex;

// Follows each epoch from init secret and commit secret to joiner secret, then with the PSK secret
// to the epoch secret and everything derived from it.
TEST(KeySchedule, Vectors) {
  testing::CaseTally tally{"key-schedule"};
  for (const auto& c : testing::load_mls_vectors("key-schedule.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    Bytes init_secret = hex(c["initial_init_secret"]);
    // The vectors list epochs in order without the number being read from them, so it is counted
    // here from 0 and goes into the group context.
    std::uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      GroupContext context;
      context.cipher_suite = suite.id();
      context.group_id = hex(c["group_id"]);
      context.epoch = epoch;
      context.tree_hash = hex(e["tree_hash"]);
      context.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      // Stops the test at once, because the context is an input to the joiner and epoch secrets
      // and a wrong one would make the later comparisons fail too.
      ASSERT_EQ(encode(context), hex(e["group_context"])) << "epoch " << epoch;

      const SecretBytes joiner = derive_joiner_secret(suite, init_secret, hex(e["commit_secret"]), context);
      EXPECT_EQ(bytes(joiner), hex(e["joiner_secret"]));
      const Bytes psk_secret = hex(e["psk_secret"]);
      EXPECT_EQ(bytes(derive_welcome_secret(suite, joiner, psk_secret)), hex(e["welcome_secret"]));
      // Not compared directly; an error in it would show in the secrets derived from it below.
      const SecretBytes epoch_secret = derive_epoch_secret(suite, joiner, psk_secret, context);
      const EpochSecrets s = derive_epoch_secrets(suite, epoch_secret);
      EXPECT_EQ(bytes(s.sender_data_secret), hex(e["sender_data_secret"]));
      EXPECT_EQ(bytes(s.encryption_secret), hex(e["encryption_secret"]));
      EXPECT_EQ(bytes(s.exporter_secret), hex(e["exporter_secret"]));
      EXPECT_EQ(bytes(s.external_secret), hex(e["external_secret"]));
      EXPECT_EQ(bytes(s.confirmation_key), hex(e["confirmation_key"]));
      EXPECT_EQ(bytes(s.membership_key), hex(e["membership_key"]));
      EXPECT_EQ(bytes(s.resumption_psk), hex(e["resumption_psk"]));
      EXPECT_EQ(bytes(s.epoch_authenticator), hex(e["epoch_authenticator"]));
      EXPECT_EQ(bytes(s.init_secret), hex(e["init_secret"]));
      EXPECT_EQ(*derive_external_pub(suite, s.external_secret), hex(e["external_pub"]));

      const auto& ex = e["exporter"];
      // The exporter label is the vector's text itself, not its hex decoding.
      const std::string label = ex["label"].get<std::string>();
      auto exported = export_secret(suite, s.exporter_secret, label, hex(ex["context"]),
                                    ex["length"].get<std::size_t>());
      ASSERT_TRUE(exported.has_value());
      EXPECT_EQ(bytes(*exported), hex(ex["secret"]));

      // Carries on with the value computed here, not the one in the vector, so the epochs are
      // tested as a chain.
      init_secret = bytes(s.init_secret);
      ++epoch;
    }
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 1);
}

// HKDF can expand to at most 255 blocks of the hash length. With 32-byte hashes that is 255 * 32 =
// 8160 bytes, which is accepted, while 8161 is refused.
TEST(KeySchedule, ExporterRefusesOversizedLength) {
  const CipherSuite suite = CipherSuite::suite1();
  const Bytes secret(32, 1);
  auto out = export_secret(suite, secret, "label", {}, 255 * 32 + 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::InvalidArgument);
  EXPECT_TRUE(export_secret(suite, secret, "label", {}, 255 * 32).has_value());
}

TEST(KeySchedule, PskSecretVectors) {
  testing::CaseTally tally{"psk_secret"};
  for (const auto& c : testing::load_mls_vectors("psk_secret.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    std::vector<Bytes> keys;
    std::vector<PskInput> inputs;
    // All keys are decoded before any input is built, so the vector no longer grows and its
    // elements stay where they are while inputs are made from them.
    for (const auto& p : c["psks"]) keys.push_back(hex(p["psk"]));
    std::size_t i = 0;
    for (const auto& p : c["psks"]) {
      PreSharedKeyId id;
      id.psk_type = PskType::External;
      id.psk_id = hex(p["psk_id"]);
      id.psk_nonce = hex(p["psk_nonce"]);
      // i runs through keys in step with this second pass over the same list, pairing each id with
      // its own key.
      inputs.push_back({std::move(id), keys[i++]});
    }
    auto secret = derive_psk_secret(*found, inputs);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(bytes(*secret), hex(c["psk_secret"])) << "case with " << inputs.size() << " PSKs";
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 11);
}

TEST(TranscriptHashes, Vectors) {
  testing::CaseTally tally{"transcript-hashes"};
  for (const auto& c : testing::load_mls_vectors("transcript-hashes.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const CipherSuite& suite = *found;
    auto content = decode<AuthenticatedContent>(hex(c["authenticated_content"]));
    ASSERT_TRUE(content.has_value()) << content.error().display();
    // Only commits carry a confirmation tag, so this must hold before the tag is dereferenced
    // below.
    ASSERT_EQ(content->content.content_type(), ContentType::Commit);
    // The chain goes from the old interim hash and the commit to the confirmed hash, and from that
    // and the tag to the new interim hash.
    const Bytes confirmed =
        confirmed_transcript_hash(suite, hex(c["interim_transcript_hash_before"]), *content);
    EXPECT_EQ(confirmed, hex(c["confirmed_transcript_hash_after"]));
    const Bytes& tag = *content->auth.confirmation_tag;
    // The tag is tested both ways: the recorded one must verify, and the one computed here must
    // equal it.
    EXPECT_TRUE(verify_confirmation_tag(suite, hex(c["confirmation_key"]), confirmed, tag));
    EXPECT_EQ(make_confirmation_tag(suite, hex(c["confirmation_key"]), confirmed), tag);
    EXPECT_EQ(interim_transcript_hash(suite, confirmed, tag), hex(c["interim_transcript_hash_after"]));
    ++tally.checked;
  }
  EXPECT_EQ(tally.checked, 1);
}

}  // namespace
}  // namespace rfc9420
