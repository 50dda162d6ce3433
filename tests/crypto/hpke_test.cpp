/*
 * Checks the HPKE code against fixed answers and by round trips. A small parser turns the vector
 * text into setups, each with its own maps of encryptions and exports, and the first test replays
 * these through a sender and a receiver context kept in step. Both contexts count messages, so
 * every seal must be matched by an open in the same order, or the nonces part ways. The remaining
 * tests cover the second AEAD, the single-shot calls, and what a failed open or a bad encapsulated
 * key does to the receiver.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

#include "base/fake_env.h"
#include "crypto/hpke.h"
#include "test_util.h"
#include "testing/system_random.h"

namespace kestrane::crypto {
namespace {

using testing::hex;
using testing::unhex;

using Fields = std::map<std::string, std::string>;

// One setup of the RFC 9180 vector text: its parameters, encryptions and exports.
struct HpkeVector {
  // Taken from the nearest "## " heading above the setup, because the setup itself is read without
  // looking at its own AEAD fields.
  AeadAlgorithm aead;
  // Keys are the names as spelled in the file, such as "ikmE" or "pkRm"; values stay text until a
  // test converts them, and a missing name makes at() throw.
  Fields setup;
  std::vector<Fields> encryptions;
  std::vector<Fields> exports;
};

// Reads the markdown-like vector file: "## <suite>" headings name the AEAD,
// "### <mode> Setup Information" starts a setup, "#### Encryptions" and
// "#### Exported Values" its lists; fields are "name: hex" with hex lines
// continuing the previous field, records separated by blank lines.
std::vector<HpkeVector> read_hpke_vectors() {
  std::istringstream in(testing::read_vector_text("hpke/rfc9180-x25519-sha256-aes128gcm.txt"));
  std::vector<HpkeVector> out;
  AeadAlgorithm aead = AeadAlgorithm::Aes128Gcm;
  // The parser's state: list is where new records go, record is the map being filled. Both point
  // into out, so a growing vector could leave them dangling; each place that adds an element
  // therefore sets the pointer anew straight after.
  std::vector<Fields>* list = nullptr;
  Fields* record = nullptr;
  std::string last, line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test. "### " lines do not match here, since their third
    // character is '#' and not a space.
    if (line.rfind("## ", 0) == 0) {
      aead = line.find("ChaCha20Poly1305") != std::string::npos ? AeadAlgorithm::ChaCha20Poly1305
                                                                 : AeadAlgorithm::Aes128Gcm;
    } else if (line.rfind("### ", 0) == 0) {
      out.push_back({aead, {}, {}, {}});
      record = &out.back().setup;
      list = nullptr;
    } else if (line.rfind("#### Encryptions", 0) == 0 && !out.empty()) {
      list = &out.back().encryptions;
      record = nullptr;
    } else if (line.rfind("#### Exported", 0) == 0 && !out.empty()) {
      list = &out.back().exports;
      record = nullptr;
    } else if (line.empty() || line == "~~~") {
      // A blank line or fence ends a record only inside a list. In a setup, list is null, so
      // record survives and fields after the gap still land in the same map.
      if (list) record = nullptr;
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      if (!record) {
        // Before the first setup there is neither record nor list, so prose with a colon in it is
        // skipped.
        if (!list) continue;
        list->emplace_back();
        record = &list->back();
      }
      // The name is kept across lines so that a following line without a colon is appended to this
      // field. "L: 32" stores "32" under "L".
      last = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      (*record)[last] = value;
    } else if (record) {
      (*record)[last] += line;
    }
  }
  return out;
}

TEST(Hpke, Rfc9180BaseModeVectors) {
  auto vectors = read_hpke_vectors();
  int base_setups = 0;
  for (const auto& v : vectors) {
    if (v.setup.at("mode") != "0") continue;  // PSK and Auth modes are not built
    ++base_setups;
    SCOPED_TRACE(v.setup.at("pkRm"));
    // The key derivation is checked against the file before the keys are used, so a fault there
    // shows up apart from one in the setup.
    X25519PrivateKey ephemeral = hpke_derive_key_pair(unhex(v.setup.at("ikmE")));
    X25519PrivateKey recipient = hpke_derive_key_pair(unhex(v.setup.at("ikmR")));
    EXPECT_EQ(base::to_hex(ephemeral.secret()), v.setup.at("skEm"));
    EXPECT_EQ(hex(ephemeral.public_key().bytes()), v.setup.at("pkEm"));
    EXPECT_EQ(base::to_hex(recipient.secret()), v.setup.at("skRm"));
    EXPECT_EQ(hex(recipient.public_key().bytes()), v.setup.at("pkRm"));

    base::Bytes info = unhex(v.setup.at("info"));
    // Passing the file's ephemeral key instead of a random source makes enc and all ciphertexts
    // reproducible.
    auto sender = hpke_setup_base_sender(v.aead, recipient.public_key(), info, ephemeral);
    ASSERT_TRUE(sender);
    EXPECT_EQ(hex(sender->enc.bytes()), v.setup.at("enc"));
    // The receiver takes enc from the file, not from the sender, so each side is held to the
    // vectors separately.
    auto receiver = hpke_setup_base_receiver(v.aead, unhex(v.setup.at("enc")), recipient, info);
    ASSERT_TRUE(receiver);

    // The listed sequence numbers have gaps; messages in between advance both ends.
    std::map<std::uint64_t, const Fields*> by_seq;
    // The map sorts by sequence number, which puts the highest one at rbegin(). The pointers stay
    // valid because vectors outlives the loop.
    for (const auto& e : v.encryptions) by_seq[std::stoull(e.at("sequence number"))] = &e;
    ASSERT_FALSE(by_seq.empty());
    for (std::uint64_t seq = 0; seq <= by_seq.rbegin()->first; ++seq) {
      auto it = by_seq.find(seq);
      base::Bytes pt = it != by_seq.end() ? unhex(it->second->at("pt")) : base::to_bytes("filler");
      // Filler messages need no particular content, only to be the same on both ends; with listed
      // numbers 0 and 2, message 1 would be a filler.
      base::Bytes aad = it != by_seq.end() ? unhex(it->second->at("aad")) : base::Bytes{};
      auto ct = sender->context.seal(aad, pt);
      ASSERT_TRUE(ct);
      if (it != by_seq.end()) {
        EXPECT_EQ(hex(*ct), it->second->at("ct")) << "sequence " << seq;
      }
      auto opened = receiver->open(aad, *ct);
      ASSERT_TRUE(opened) << "sequence " << seq;
      EXPECT_EQ(*opened, pt);
    }

    ASSERT_FALSE(v.exports.empty());
    for (const auto& e : v.exports) {
      base::Bytes context = unhex(e.at("exporter_context"));
      std::size_t length = std::stoul(e.at("L"));
      // Exports come after the messages have moved both counters, so a secret that depended on the
      // sequence number would miss its expected value.
      auto from_sender = sender->context.export_secret(context, length);
      auto from_receiver = receiver->export_secret(context, length);
      ASSERT_TRUE(from_sender && from_receiver);
      EXPECT_EQ(base::to_hex(*from_sender), e.at("exported_value"));
      EXPECT_EQ(base::to_hex(*from_receiver), e.at("exported_value"));
    }
  }
  // Without this, a file in which no base-mode setup was found would let the test pass with
  // nothing checked.
  EXPECT_GE(base_setups, 1);
}

// The vector file holds no ChaCha20Poly1305 case, only its heading. These
// answers come from an independent implementation of the same construction
// (checked first against the AES-128-GCM vectors above), run on that case's
// inputs with the ChaCha20Poly1305 suite.
TEST(Hpke, ChaCha20Poly1305KnownAnswer) {
  X25519PrivateKey ephemeral = hpke_derive_key_pair(unhex("72652cbc90527d34f8b6ceeffca6753965f4550bdfbc0760d73323d8d194cb06"));
  X25519PrivateKey recipient = hpke_derive_key_pair(unhex("6db4151040c6359bab742a04ac72223dd07e1da483ea585f06bd1c3312cda979"));
  base::Bytes info = unhex("4f6465206f6e2061204772656369616e2055726e");
  base::Bytes pt = unhex("4265617574792069732074727574682c20747275746820626561757479");
  auto sender = hpke_setup_base_sender(AeadAlgorithm::ChaCha20Poly1305, recipient.public_key(), info, ephemeral);
  ASSERT_TRUE(sender);
  // The order matters: this seal uses sequence 0 and the next one sequence 1, and the expected
  // values are tied to those numbers. Each result is 45 bytes, 29 of plaintext and a 16-byte tag.
  auto ct0 = sender->context.seal(base::as_bytes("Count-0"), pt);
  auto ct1 = sender->context.seal(base::as_bytes("Count-1"), pt);
  ASSERT_TRUE(ct0 && ct1);
  EXPECT_EQ(hex(*ct0), "8ea67d983d79e40ce96beb55aa70d49b563c686bb5eed2df7479be4a395121d8adc6c5e3563cd7f5290abaf18b");
  EXPECT_EQ(hex(*ct1), "c021e7c3acd85796e6f7dab8611d1814cd2cbf47dbcbe1855227acb966bd0aff1da2e76f1177cd9317738a9137");
  auto exported = sender->context.export_secret(base::as_bytes("TestContext"), 32);
  ASSERT_TRUE(exported);
  EXPECT_EQ(base::to_hex(*exported), "e53dac9fc4b33aa6987eb1d734ab5de2dd1361312ee5118adc022c60d1a295b4");
  auto receiver = hpke_setup_base_receiver(AeadAlgorithm::ChaCha20Poly1305, sender->enc.view(), recipient, info);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(*receiver->open(base::as_bytes("Count-0"), *ct0), pt);
}

TEST(Hpke, SingleShotRoundTripBothAeads) {
  base::FakeEnv env;
  auto recipient = X25519PrivateKey::generate(env);
  ASSERT_TRUE(recipient);
  for (AeadAlgorithm aead : {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
    auto sealed = hpke_seal_base(aead, recipient->public_key(), base::as_bytes("info"), base::as_bytes("aad"),
                                 base::as_bytes("hello"), env);
    ASSERT_TRUE(sealed);
    auto opened =
        hpke_open_base(aead, sealed->enc.view(), *recipient, base::as_bytes("info"), base::as_bytes("aad"), sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, base::to_bytes("hello"));
    // The info string goes into the key schedule, so a different one yields other keys and the tag
    // no longer verifies, although enc, aad and ciphertext are unchanged.
    EXPECT_FALSE(hpke_open_base(aead, sealed->enc.view(), *recipient, base::as_bytes("other info"),
                                base::as_bytes("aad"), sealed->ciphertext));
    // The other AEAD derives other keys.
    AeadAlgorithm other = aead == AeadAlgorithm::Aes128Gcm ? AeadAlgorithm::ChaCha20Poly1305 : AeadAlgorithm::Aes128Gcm;
    EXPECT_FALSE(hpke_open_base(other, sealed->enc.view(), *recipient, base::as_bytes("info"), base::as_bytes("aad"),
                                sealed->ciphertext));
  }
}

TEST(Hpke, FailedOpenKeepsSequenceAndBadEncIsRefused) {
  auto recipient = X25519PrivateKey::generate(kestrane::testing::system_random());
  ASSERT_TRUE(recipient);
  auto sender = hpke_setup_base_sender(AeadAlgorithm::Aes128Gcm, recipient->public_key(), {}, kestrane::testing::system_random());
  ASSERT_TRUE(sender);
  auto receiver = hpke_setup_base_receiver(AeadAlgorithm::Aes128Gcm, sender->enc.view(), *recipient, {});
  ASSERT_TRUE(receiver);
  auto first = sender->context.seal({}, base::as_bytes("one"));
  ASSERT_TRUE(first);
  base::Bytes forged = *first;
  // The last byte belongs to the tag, so this forgery fails authentication.
  forged.back() ^= 1;
  EXPECT_FALSE(receiver->open({}, forged));
  // If a failed open moved the counter, one forged message would make the receiver try the next
  // genuine one under the wrong nonce.
  EXPECT_EQ(receiver->sequence(), 0u);
  EXPECT_TRUE(receiver->open({}, *first));
  EXPECT_EQ(receiver->sequence(), 1u);
  EXPECT_FALSE(receiver->open({}, *first));  // a replay meets the next nonce

  // 31 bytes fail on length alone; 32 bytes pass that check and are refused as a key.
  EXPECT_EQ(hpke_setup_base_receiver(AeadAlgorithm::Aes128Gcm, base::Bytes(31), *recipient, {}).error().kind(),
            CryptoErrorKind::InvalidLength);
  EXPECT_EQ(hpke_setup_base_receiver(AeadAlgorithm::Aes128Gcm, base::Bytes(32), *recipient, {}).error().kind(),
            CryptoErrorKind::InvalidKey);
}

}  // namespace
}  // namespace kestrane::crypto
