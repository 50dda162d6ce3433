/*
 * Pins the byte layouts and the exact error texts of the MLS layer's codecs: canonical signing
 * payloads, sealed envelopes, identity assertions, invites and discovery records. The signed
 * formats follow one path: an install signs bytes with its identity key, the result is encoded,
 * and the reading side must get back the address derived from that key. Refusals are mostly made
 * by changing one byte or one length of a good encoding, so that each reaches a chosen check.
 * Since whole messages are compared, a change of wording or of the order of checks fails here.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"
#include "mls/discovery_record.h"
#include "mls/identity_assertion.h"
#include "mls/identity_services.h"
#include "mls/invite.h"
#include "mls/sealed_envelope.h"
#include "mls_fixture.h"

namespace kestrane::mls {
namespace {

using testing::Install;

TEST(CanonicalPayload, LayoutAndSessionIds) {
  EXPECT_EQ(CanonicalPayload::build("L", {}).value(), base::to_bytes("L"));
  const std::uint8_t ab[] = {'a', 'b'};
  // The label goes in bare and each part follows a four-byte big-endian length. The empty part
  // still leaves its 0 0 0 0, so it is not the same payload as one without that part; "ab" then
  // gives 0 0 0 2 a b.
  EXPECT_EQ(CanonicalPayload::build("L", {base::ByteView(), base::ByteView(ab, 2)}).value(),
            (base::Bytes{'L', 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
  EXPECT_EQ(derive_address_bytes(base::Bytes(31, 0)).error().display(),
            "Invalid public key: Ed25519 public key must be 32 bytes, got 31");

  Install a(1), b(2);
  // Both ends must reach the same id whichever of them computes it, so the order of the arguments
  // may not matter. The two addresses are put in sorted order: "ab" comes before "b", hence
  // session:ab:b below.
  EXPECT_EQ(session_group_id(a.id(), b.id()).value(), session_group_id(b.id(), a.id()).value());
  EXPECT_EQ(session_group_id("b", "ab").value(), "session:ab:b");
  EXPECT_EQ(session_group_id("", "x").error().display(), "Invalid group id: Group ID segment cannot be empty");
  // The colon belongs to the prefix: the bare word is no session id, while the prefix with nothing
  // after it already counts as one.
  EXPECT_FALSE(is_session_id("session"));
  EXPECT_TRUE(is_session_id("session:"));
  EXPECT_FALSE(is_mls_message({}));
}

TEST(SealedEnvelope, RoundTripAndRefusals) {
  EncryptedMessage m{"session:a:b", MlsMessageType::Application, 1, {9, 9, 9}, "", 2};
  base::Bytes bytes = SealedEnvelope::encode(m);
  EXPECT_EQ(bytes.size(), 43u);
  // 0x0B is 11, the length of "session:a:b", in the low byte of a little-endian u32. The id
  // therefore fills bytes 4 to 14, which the offsets in the refusal cases below rely on.
  EXPECT_EQ(bytes[0], 0x0B);
  EXPECT_EQ(SealedEnvelope::decode(bytes).value(), m);
  bytes.push_back(7);
  // Bytes after the envelope are ignored when decoding, unlike in an invite, where a trailing byte
  // is refused.
  EXPECT_EQ(SealedEnvelope::decode(bytes).value(), m);

  auto le32 = [](std::uint32_t v) {
    return base::Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  const base::Bytes enc = SealedEnvelope::encode(m);
  // Each input stops the decoder at a different field. Three bytes are too few for the first u32,
  // and 4097 is refused on the length alone, before the missing id could matter. The type tag sits
  // at index 19, so a cut to 19 bytes loses it and a cut to 20 loses the u64 after it. Byte 4 is
  // the first of the id, where 0xFF can't start a UTF-8 sequence. The last case encodes without
  // complaint, so the empty group id is caught on decoding.
  struct Case {
    base::Bytes input;
    std::string display;
  } cases[] = {
      {{1, 2, 3}, "Deserialization failed: unexpected end of data reading u32"},
      {le32(4097), "Deserialization failed: group_id_len 4097 exceeds maximum 4096"},
      {base::Bytes(enc.begin(), enc.begin() + 19), "Deserialization failed: unexpected end of data reading message_type"},
      {base::Bytes(enc.begin(), enc.begin() + 20), "Deserialization failed: unexpected end of data reading u64"},
      {[&] { auto e = enc; e[19] = 4; return e; }(), "Deserialization failed: unknown message_type tag 4"},
      {[&] { auto e = enc; e[4] = 0xFF; return e; }(),
       "Deserialization failed: invalid group_id UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {SealedEnvelope::encode({"", MlsMessageType::Commit, 0, {}, "x", 0}),
       "Invalid group id: Group ID cannot be empty"},
  };
  for (const auto& c : cases) {
    auto decoded = SealedEnvelope::decode(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.display;
    EXPECT_EQ(decoded.error().display(), c.display);
  }
}

TEST(IdentityAssertion, VerifiesToTheSignersAddress) {
  Install a(1);
  auto assertion = a.mls->identity_assertion(base::as_bytes("payload")).value();
  EXPECT_EQ(verify_identity_assertion(assertion).value(), a.id());
  auto empty = a.mls->identity_assertion({}).value();
  // An assertion over nothing is 96 bytes, a 32-byte key and a 64-byte signature, and it still
  // verifies. This is also the minimum that the 95-byte input below misses by one.
  EXPECT_EQ(empty.size(), 96u);
  EXPECT_EQ(verify_identity_assertion(empty).value(), a.id());
  // The seven bytes of "payload" bring the assertion to 103 bytes, so index 100 is still in range.
  for (std::size_t at : {0u, 40u, 100u}) {
    auto bad = assertion;
    bad[at] ^= 1;
    auto refused = verify_identity_assertion(bad);
    ASSERT_FALSE(refused.has_value()) << at;
    // Either kind will do, because a changed key byte may leave something that is no valid key at
    // all, which can be refused before a signature is checked.
    EXPECT_TRUE(refused.error().kind() == MlsError::Kind::VerificationFailed ||
                refused.error().kind() == MlsError::Kind::InvalidPublicKey);
  }
  EXPECT_EQ(verify_identity_assertion(base::Bytes(95, 0)).error().display(),
            "Deserialization failed: Identity assertion is 95 bytes, minimum is 96");
  EXPECT_EQ(MlsError::from_sealed(IdentityAssertion::build(base::Bytes(32), base::Bytes(63), {}).error()).display(),
            "Serialization failed: Identity assertion signature must be 64 bytes, got 63");
}

TEST(LeafIdentity, MismatchTexts) {
  Install a(1);
  const base::Bytes key = a.mls->identity_public_key().value();
  EXPECT_TRUE(leaf_address_mismatch(base::as_bytes(a.id()), key, RosterContext::CommitAdd).has_value());
  const std::string long_id(100, 'x');
  // The claimed id is 100 characters long, and the message shows the first 80 with a mark that it
  // was cut. The address derived from the key is shown in full.
  auto refused = leaf_address_mismatch(base::as_bytes(long_id), key, RosterContext::CommitAdd);
  EXPECT_EQ(refused.error().display(), "committed Add proposal's leaf signature key derives to '" + a.id() +
                                           "', not the address its credential claims ('" + std::string(80, 'x') +
                                           "\u2026 (truncated)')");
  // No address can be derived from 31 bytes, so the derivation error stands in angle brackets
  // where the derived address would be.
  auto short_key = leaf_address_mismatch(base::as_bytes(a.id()), base::Bytes(31), RosterContext::RosterEntry);
  EXPECT_EQ(short_key.error().second(),
            "<no address: Invalid public key: Ed25519 public key must be 32 bytes, got 31>");
}

TEST(Invite, RoundTripsAndRefusals) {
  Install a(1);
  const base::Bytes key = a.mls->identity_public_key().value();
  const auto address = derive_address(key).value();
  // The signature covers the address, the key and the petname together, so encode must be given
  // the same three values that were signed here.
  auto payload = invite_signing_payload(address, key, std::string("bob")).value();
  auto signature = a.mls->sign(payload).value();
  const std::string signed_text = Invite::encode(address, key, std::string("bob"), signature).value();
  // Blanks and a newline around the text are accepted, as pasted text may carry them.
  auto parsed = Invite::parse("  " + signed_text + "\n").value();
  EXPECT_TRUE(parsed.is_signed);
  EXPECT_EQ(parsed.petname, std::optional<std::string>("bob"));
  EXPECT_EQ(parsed.address, address);

  // An empty petname reads back as no petname, and an invite without a signature parses, with
  // is_signed telling the two sorts apart.
  const std::string plain = Invite::encode(address, key, std::string(""), std::nullopt).value();
  auto unsigned_invite = Invite::parse(plain).value();
  EXPECT_FALSE(unsigned_invite.is_signed);
  EXPECT_FALSE(unsigned_invite.petname.has_value());

  auto record = base::base64url_decode_nopad(signed_text).value();
  // Changes a copy of the decoded record and encodes it again, so the text stays good base64url
  // and the refusal comes from the record itself.
  auto with = [&](auto change) {
    auto r = record;
    change(r);
    return base::base64url_encode_nopad(r);
  };
  // Byte 0 is the version, byte 1 the flags (4 sets an unknown bit) and byte 2 the start of the
  // address. The flip 66 bytes from the end leaves a record that still reads, and only the
  // signature check catches it. The changed address is reported as an address mismatch rather than
  // a bad signature, although the signature covers it too.
  struct Case {
    std::string text;
    std::string display;
  } cases[] = {
      {"", "Invalid message format: Invite is truncated: version needs 1 bytes, 0 remain"},
      {plain + "=", "Invalid message format: Invite is not base64url: Invalid padding"},
      {with([](base::Bytes& r) { r[0] = 2; }), "Invalid message format: Unsupported invite version 2, expected 1"},
      {with([](base::Bytes& r) { r[1] = 4; }), "Invalid message format: Invite carries unknown flag bits: 0b00000100"},
      {with([](base::Bytes& r) { r.push_back(0); }), "Invalid message format: Invite has 1 trailing bytes"},
      {with([](base::Bytes& r) { r[r.size() - 66] ^= 1; }),
       "Signature verification failed: Invite signature does not verify under its public key"},
      {with([](base::Bytes& r) { r[2] ^= 1; }),
       "Signature verification failed: Invite address is not the address its public key derives to"},
  };
  for (const auto& c : cases) {
    auto refused = Invite::parse(c.text);
    ASSERT_FALSE(refused.has_value()) << c.display;
    EXPECT_EQ(refused.error().display(), c.display);
  }
  EXPECT_FALSE(Invite::encode(address, key, std::string(65, 'a'), std::nullopt).has_value());
  // U+200B is a zero-width space, which would not be seen in a displayed name. The accented letter
  // on the next line shows that characters outside ASCII are not refused as such.
  EXPECT_FALSE(Invite::encode(address, key, std::string("a\u200Bb"), std::nullopt).has_value());
  EXPECT_TRUE(Invite::encode(address, key, std::string("caf\u00E9"), std::nullopt).has_value());
}

TEST(DiscoveryRecord, ParseAndVerify) {
  Install a(1);
  const base::Bytes key = a.mls->identity_public_key().value();
  const auto address = derive_address(key).value();
  const base::Bytes author(32, 0xAB);
  auto payload = discovery_record_signing_payload("alice", address, key, author, 5).value();
  const base::Bytes sig = a.mls->sign(payload).value();
  // The fields must repeat the values signed above, the time 5 included, or the record would parse
  // and then fail verification.
  const std::string json = R"({"v":1,"username":"alice","address":")" + a.id() + R"(","pubkey":")" +
                           base::base64_encode(key) + R"(","nostr_author":")" + base::to_hex(author) +
                           R"(","issued_at_ms":5,"sig":")" + base::base64_encode(sig) + R"("})";
  auto parsed = parse_discovery_record(json).value();
  // The record is a reference into parsed, so the later change to its time is made in place and
  // parsed must outlive it.
  auto& record = *std::get<std::unique_ptr<DiscoveryRecordV1>>(parsed);
  EXPECT_TRUE(verify_discovery_record(record, "alice", author).has_value());
  // The queried name is compared with its case, so "Alice" does not match a record for "alice".
  EXPECT_EQ(verify_discovery_record(record, "Alice", author).error().display(),
            "discovery record claims 'alice' but 'Alice' was queried");
  EXPECT_EQ(verify_discovery_record(record, "alice", base::Bytes(32, 1)).error().display(),
            "discovery record was published under a foreign Nostr key");
  // The time is part of the signed payload, so moving it from 5 to 6 breaks the signature. This
  // comes last because the record no longer verifies afterwards.
  record.issued_at_ms = 6;
  EXPECT_EQ(verify_discovery_record(record, "alice", author).error().display(),
            "discovery record signature does not verify");

  // A retraction is recognised even under version 7, with no other fields. With retracted false
  // the text is held to the full record and found malformed, and without v even a retraction is
  // refused.
  EXPECT_TRUE(std::holds_alternative<DiscoveryTombstone>(parse_discovery_record(R"({"v":7,"retracted":true})").value()));
  auto not_tomb = parse_discovery_record(R"({"v":1,"retracted":false})");
  ASSERT_FALSE(not_tomb.has_value());
  EXPECT_TRUE(not_tomb.error().display().starts_with("Deserialization failed: Discovery record is malformed: "));
  EXPECT_FALSE(parse_discovery_record(R"({"retracted":true})").has_value());
}

TEST(IdentityServices, SignaturesAndUserIds) {
  Install a(1);
  const base::Bytes key = a.mls->identity_public_key().value();
  const base::Bytes sig = a.mls->sign(base::as_bytes("m")).value();
  EXPECT_TRUE(verify_signature(key, base::as_bytes("m"), sig).value());
  // A well-formed signature that does not match gives the value false, while a key or signature of
  // the wrong length gives an error. Callers have to look at both.
  EXPECT_FALSE(verify_signature(key, base::as_bytes("n"), sig).value());
  // Key and signature are both of the wrong length here, and the key is the one reported.
  EXPECT_EQ(verify_signature(base::Bytes(33), {}, base::Bytes(63)).error().kind(), MlsError::Kind::InvalidPublicKey);
  EXPECT_EQ(verify_signature(key, {}, base::Bytes(63)).error().kind(), MlsError::Kind::VerificationFailed);
  EXPECT_EQ(derive_user_id(key), a.id());
  EXPECT_EQ(derive_address(base::Bytes{}).error().kind(), MlsError::Kind::InvalidPublicKey);

  InviteReader r(base::Bytes(3));
  EXPECT_TRUE(r.take("f", 0).has_value());
  // A refused take uses up nothing: after the failed five, taking one of the three bytes still
  // works and leaves the two that finish reports.
  EXPECT_EQ(r.take("five", 5).error().display(), "Invalid message format: Invite is truncated: five needs 5 bytes, 3 remain");
  EXPECT_TRUE(r.take("one", 1).has_value());
  EXPECT_EQ(r.finish().error().display(), "Invalid message format: Invite has 2 trailing bytes");
}

TEST(MlsErrorDisplay, FixedTexts) {
  using K = MlsError::Kind;
  // In the pairs, the order of the arguments is not the order in the text: "exp" is given first
  // but printed last. The authorization error prints only the committer, not the two lists.
  const std::pair<MlsError, std::string> cases[] = {
      {MlsError::not_initialized(), "MLS not initialized"},
      {MlsError::outside_validity_window(false),
       "Key package is outside its validity window by this device's clock: it has not started yet"},
      {MlsError::commit_not_authorized("c", {"x"}, {"y"}), "Commit not authorized: c is not an admin of this group"},
      {MlsError::storage(MlsStorageError(MlsStorageError::Kind::LoadFailed, "Load failed")),
       "Storage error: Failed to load data: Load failed"},
      {MlsError::pair(K::IdentityAddressMismatch, "exp", "der"),
       "Stored identity key derives to 'der', but this manager is 'exp'"},
      {MlsError::pair(K::KeyPackageAddressMismatch, "cl", "der"),
       "Key package signature key derives to 'der', not the claimed address 'cl'"},
      {MlsError::pair(K::SessionIdentityMismatch, "slot", "env"),
       "Session identity mismatch: envelope names 'env', sender's session slot is 'slot'"},
      {MlsError::from_sealed(core::SealedError::field_too_large(5)),
       "Serialization failed: Field too large for canonical payload length prefix: 5 bytes"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The debug form quotes its text and escapes a quote inside it, whereas display leaves the text
  // as it is.
  EXPECT_EQ(MlsError::storage(MlsStorageError(MlsStorageError::Kind::LoadFailed, "x\"y")).debug(),
            "Storage(LoadFailed(\"x\\\"y\"))");
  EXPECT_EQ(MlsError::text(K::GroupNotFound, "g").debug(), "GroupNotFound(\"g\")");
  EXPECT_EQ(MlsError::not_initialized().debug(), "NotInitialized");
}

}  // namespace
}  // namespace kestrane::mls
