/*
 * Checks the protecting and opening of MLS messages in both wire formats, first with the
 * interoperability vectors and then with failures built by hand. The vector test turns a case into
 * a Fixture, opens the messages it gives, then protects the same content itself and passes the
 * result through the same checks. The Protection tests work from fixed secrets and a signature key
 * pair generated for each test. A SecretTree gives up each message key once, so sender and
 * receiver need separate trees made from the same encryption secret, and a receiver that has
 * opened a message cannot open it again.
 */
#include "rfc9420/message_protection.h"

#include <gtest/gtest.h>

#include <memory>

#include "crypto/ed25519.h"
#include "mls_vectors.h"
#include "testing/system_random.h"

namespace rfc9420 {
namespace {

using testing::bytes;
using testing::hex;

// The vectors' sender is a member of a two-leaf group.
constexpr std::uint32_t kLeafCount = 2;

struct Fixture {
  CipherSuite suite;
  GroupContext context;
  Bytes signature_priv;
  Bytes signature_pub;
  Bytes encryption_secret;
  Bytes sender_data_secret;
  Bytes membership_key;
};

// The initialiser is positional and most members are plain Bytes, so reordering Fixture's members
// without this list would still compile and mix up the keys. The empty braces leave the context at
// its defaults; the fields a vector supplies are set below.
Fixture fixture_of(const CipherSuite& suite, const nlohmann::json& c) {
  Fixture f{suite, {}, hex(c["signature_priv"]), hex(c["signature_pub"]), hex(c["encryption_secret"]),
            hex(c["sender_data_secret"]), hex(c["membership_key"])};
  f.context.cipher_suite = suite.id();
  f.context.group_id = hex(c["group_id"]);
  f.context.epoch = c["epoch"].get<std::uint64_t>();
  f.context.tree_hash = hex(c["tree_hash"]);
  f.context.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
  return f;
}

// Builds the variant that FramedContent holds, so the result can be both assigned to a message and
// compared with an opened one. The vectors give proposals and commits as encoded structures but
// application data as raw bytes, which is why the default branch copies without decoding.
std::variant<Bytes, Proposal, Commit> body_of(ContentType type, ByteView bytes) {
  switch (type) {
    case ContentType::Proposal: return decode<Proposal>(bytes).value();
    case ContentType::Commit: return decode<Commit>(bytes).value();
    default: return Bytes(bytes.begin(), bytes.end());
  }
}

// Opens the message with one tree, then again with the same tree to see the replay refused.
// Application content then goes through the in-place path too, and the two results are compared. A
// failed ASSERT returns from this helper only; the calling test carries on with its next step.
void check_private(const Fixture& f, ByteView message_bytes, ContentType type, ByteView expected_body) {
  auto message = decode<MlsMessage>(message_bytes);
  ASSERT_TRUE(message.has_value()) << message.error().display();
  const auto& priv = std::get<PrivateMessage>(message->body);
  SecretTree tree(f.suite, f.encryption_secret, kLeafCount);
  auto content = unprotect_private_message(f.suite, priv, f.context, tree, f.sender_data_secret);
  ASSERT_TRUE(content.has_value()) << content.error().display();
  EXPECT_EQ(content->content.content, body_of(type, expected_body));
  // Opening takes no signature key, so a message that decrypts still has an unproven sender until
  // this separate call succeeds.
  EXPECT_TRUE(verify_content(f.suite, *content, f.context, f.signature_pub).has_value());
  // The same message again: its key is gone.
  auto replay = unprotect_private_message(f.suite, priv, f.context, tree, f.sender_data_secret);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().code, ErrorCode::GenerationConsumed);

  // The in-place path accepts application content only; a message labelled as a proposal gets
  // InvalidArgument from it, as PrivateMessageFailures shows.
  if (type != ContentType::Application) return;

  // Opened in place, the plaintext lies inside exactly the labelled bytes
  // the sender signed, and the data inside those.
  SecretTree fresh(f.suite, f.encryption_secret, kLeafCount);
  // This needs a second tree, because the first one has already given up the key for this message
  // and would answer GenerationConsumed.
  auto opened = unprotect_private_application(f.suite, PrivateMessageView::of(priv), f.context, fresh,
                                              f.sender_data_secret);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(bytes(opened->data()), bytes(expected_body));
  EXPECT_EQ(opened->signature, content->auth.signature);
  // Rebuilds the signed bytes from the content the copying path returned, so the two paths check
  // each other. The label goes first, then the encoding that ties the content to its wire format
  // and group context.
  TlsWriter labelled;
  labelled.opaque(mls_label("FramedContentTBS"));
  labelled.opaque(framed_content_tbs(WireFormat::PrivateMessage, content->content, f.context));
  EXPECT_EQ(bytes(opened->signature_input()), labelled.bytes());
  kestrane::crypto::Ed25519Verifier verifier(kestrane::crypto::Ed25519PublicKey::from_bytes(f.signature_pub).value());
  EXPECT_TRUE(verify_application(*opened, verifier).has_value());
  // Flips one bit in the buffer that the signature covers. It has to come after the comparisons
  // and the successful verification above, since it changes the opened message itself.
  opened->signed_bytes.back() ^= 1;
  EXPECT_FALSE(verify_application(*opened, verifier).has_value());
  // The in-place path must use up the key as well. The altered buffer plays no part here, because
  // this opens the original ciphertext again.
  auto replayed = unprotect_private_application(f.suite, PrivateMessageView::of(priv), f.context, fresh,
                                                f.sender_data_secret);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().code, ErrorCode::GenerationConsumed);
}

// A PublicMessage is authenticated with the membership key and uses no SecretTree, so no key is
// spent and there is no replay step to match the one in check_private.
void check_public(const Fixture& f, ByteView message_bytes, ContentType type, ByteView expected_body) {
  auto message = decode<MlsMessage>(message_bytes);
  ASSERT_TRUE(message.has_value()) << message.error().display();
  const auto& pub = std::get<PublicMessage>(message->body);
  auto content = unprotect_public_message(f.suite, pub, f.context, f.membership_key);
  ASSERT_TRUE(content.has_value()) << content.error().display();
  EXPECT_EQ(content->content.content, body_of(type, expected_body));
  EXPECT_TRUE(verify_content(f.suite, *content, f.context, f.signature_pub).has_value());
}

// Our own protection of the same content, read back by a fresh receiver.
void check_round_trip(const Fixture& f, ContentType type, ByteView body) {
  // Leaf 1 is the last leaf of the two-leaf tree. The authenticated data is non-empty so that it
  // has to survive the trip and enter the signature.
  FramedContent framed;
  framed.group_id = f.context.group_id;
  framed.epoch = f.context.epoch;
  framed.sender = Sender::member(1);
  framed.authenticated_data = {1, 2, 3};
  framed.content = body_of(type, body);
  for (const auto wire : {WireFormat::PrivateMessage, WireFormat::PublicMessage}) {
    // Application data is refused as a PublicMessage, which PublicMessageTagAndSignature asserts,
    // so this pairing is left out.
    if (wire == WireFormat::PublicMessage && type == ContentType::Application) continue;
    // Signed anew for each wire format, because the format is part of the signed bytes and a
    // signature made for one is refused by the other.
    auto signed_content = sign_content(f.suite, wire, framed, f.context, f.signature_priv);
    ASSERT_TRUE(signed_content.has_value());
    // Signing leaves the confirmation tag to the caller. Any 32 bytes will do here, since the
    // checks are given no confirmation key to test it with.
    if (type == ContentType::Commit) signed_content->auth.confirmation_tag = Bytes(32, 0xcc);
    MlsMessage envelope;
    if (wire == WireFormat::PrivateMessage) {
      // Protecting spends a key in this tree. The receiver's tree is built inside check_private
      // from the same secret and so still holds its own copy of that key.
      SecretTree sender_tree(f.suite, f.encryption_secret, kLeafCount);
      auto priv = protect_private_message(f.suite, *signed_content, sender_tree, f.sender_data_secret, {16}, kestrane::testing::system_random());
      ASSERT_TRUE(priv.has_value()) << priv.error().display();
      envelope.body = *priv;
    } else {
      auto pub = protect_public_message(f.suite, *signed_content, f.context, f.membership_key);
      ASSERT_TRUE(pub.has_value()) << pub.error().display();
      envelope.body = *pub;
    }
    if (wire == WireFormat::PrivateMessage) {
      // Handing over encoded bytes rather than the structure makes the envelope's encoder and
      // decoder part of the round trip.
      check_private(f, encode(envelope), type, body);
    } else {
      check_public(f, encode(envelope), type, body);
    }
  }
}

TEST(MessageProtection, Vectors) {
  testing::CaseTally tally{"message-protection"};
  for (const auto& c : testing::load_mls_vectors("message-protection.json")) {
    auto found = CipherSuite::from_id(c["cipher_suite"].get<CipherSuiteId>());
    if (!found) {
      ++tally.skipped;
      continue;
    }
    const Fixture f = fixture_of(*found, c);
    const struct {
      const char* name;
      ContentType type;
    } kinds[] = {{"proposal", ContentType::Proposal},
                 {"commit", ContentType::Commit},
                 {"application", ContentType::Application}};
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      const Bytes body = hex(c[k.name]);
      check_private(f, hex(c[std::string(k.name) + "_priv"]), k.type, body);
      // For application data the matching public field is not even looked up, as there is no such
      // message to open.
      if (k.type != ContentType::Application) check_public(f, hex(c[std::string(k.name) + "_pub"]), k.type, body);
      check_round_trip(f, k.type, body);
    }
    ++tally.checked;
  }
  // The exact count guards against a test that passes because every case was skipped or the file
  // held none.
  EXPECT_EQ(tally.checked, 1);
}

// Holds a group context, secrets and one signer shared by the tests below. SetUp uses a fatal
// assertion for the key pair, so if generation fails googletest does not run the test body with an
// empty signer.
class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    context.group_id = {7, 7};
    context.epoch = 3;
    context.tree_hash = Bytes(32, 1);
    context.confirmed_transcript_hash = Bytes(32, 2);
    auto pair = suite.generate_signature_key_pair(kestrane::testing::system_random());
    ASSERT_TRUE(pair.has_value());
    signer = std::move(*pair);
  }

  // The wire format must match the protection applied later, since it is signed along with the
  // content. The sender is fixed at leaf 0.
  AuthenticatedContent signed_application(WireFormat wire, Bytes data) {
    FramedContent framed;
    framed.group_id = context.group_id;
    framed.epoch = context.epoch;
    framed.sender = Sender::member(0);
    framed.content = std::move(data);
    return sign_content(suite, wire, framed, context, signer.private_key).value();
  }

  std::unique_ptr<kestrane::crypto::Ed25519Verifier> signer_verifier() const {
    return std::make_unique<kestrane::crypto::Ed25519Verifier>(
        kestrane::crypto::Ed25519PublicKey::from_bytes(signer.public_key).value());
  }

  // Each call takes the next key of leaf 0 from the caller's tree, so a test that sends several
  // messages must keep passing the same tree.
  PrivateMessage protect(const Bytes& data, SecretTree& tree) {
    return protect_private_message(suite, signed_application(WireFormat::PrivateMessage, data), tree,
                                   sender_data_secret, {}, kestrane::testing::system_random())
        .value();
  }

  const CipherSuite suite = CipherSuite::suite1();
  GroupContext context;
  SignatureKeyPair signer;
  const Bytes encryption_secret = Bytes(32, 4);
  const Bytes sender_data_secret = Bytes(32, 5);
  const Bytes membership_key = Bytes(32, 6);
};

// Damages a copy of one good message in a different way per case and tries both opening paths on
// it. Both attempts and the final genuine open share one receiver tree, so a failure that consumed
// the key would show up as a failure of the last step. Each case needs its own receiver because
// that last open does consume the key.
TEST_F(Protection, PrivateMessageFailures) {
  SecretTree sender(suite, encryption_secret, 2);
  const PrivateMessage good = protect({1, 2, 3}, sender);
  // `in_place`: what opening the application content in place says.
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*mutate)(PrivateMessage&, GroupContext&);
    ErrorCode expected;
    ErrorCode in_place;
  };
  // The two columns differ only for the relabelled message: the copying path fails when it tries
  // to decrypt, while the in-place path turns down anything not labelled as application data. In
  // the last case 15 bytes is one short of the 16-byte tag, so there is not even a whole tag to
  // check.
  const Case cases[] = {
      {"other epoch", [](PrivateMessage& m, GroupContext&) { m.epoch += 1; }, ErrorCode::WrongEpoch,
       ErrorCode::WrongEpoch},
      {"other group", [](PrivateMessage& m, GroupContext&) { m.group_id.push_back(0); }, ErrorCode::WrongGroup,
       ErrorCode::WrongGroup},
      {"tampered content", [](PrivateMessage& m, GroupContext&) { m.ciphertext.back() ^= 1; }, ErrorCode::Crypto,
       ErrorCode::Crypto},
      {"tampered sender data", [](PrivateMessage& m, GroupContext&) { m.encrypted_sender_data[0] ^= 1; },
       ErrorCode::Crypto, ErrorCode::Crypto},
      {"changed authenticated data", [](PrivateMessage& m, GroupContext&) { m.authenticated_data = {9}; },
       ErrorCode::Crypto, ErrorCode::Crypto},
      {"relabelled content type",
       [](PrivateMessage& m, GroupContext&) { m.content_type = ContentType::Proposal; }, ErrorCode::Crypto,
       ErrorCode::InvalidArgument},
      {"cut below the tag", [](PrivateMessage& m, GroupContext&) { m.ciphertext.resize(15); }, ErrorCode::Crypto,
       ErrorCode::Crypto},
  };
  for (const auto& c : cases) {
    PrivateMessage m = good;
    GroupContext ctx = context;
    c.mutate(m, ctx);
    SecretTree receiver(suite, encryption_secret, 2);
    auto out = unprotect_private_message(suite, m, ctx, receiver, sender_data_secret);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().code, c.expected) << c.name;
    auto in_place = unprotect_private_application(suite, PrivateMessageView::of(m), ctx, receiver, sender_data_secret);
    ASSERT_FALSE(in_place.has_value()) << c.name;
    EXPECT_EQ(in_place.error().code, c.in_place) << c.name;
    // A failed message spends no key: the genuine one still opens.
    auto opened = unprotect_private_application(suite, PrivateMessageView::of(good), context, receiver,
                                                sender_data_secret);
    ASSERT_TRUE(opened.has_value()) << c.name;
    EXPECT_EQ(bytes(opened->data()), (Bytes{1, 2, 3})) << c.name;
  }
}

TEST_F(Protection, PaddingHidesLengthAndIsChecked) {
  SecretTree sender(suite, encryption_secret, 2);
  const auto content = signed_application(WireFormat::PrivateMessage, Bytes(5, 1));
  // With lengths of 5 and 20 the data, the 64-byte signature and their length prefixes come to 72
  // and 87 bytes. The smallest multiple of 64 that holds either is 128, or 144 with the tag, so
  // both ciphertexts come out the same size.
  auto a = protect_private_message(suite, content, sender, sender_data_secret, {64}, kestrane::testing::system_random());
  auto b = protect_private_message(suite, signed_application(WireFormat::PrivateMessage, Bytes(20, 1)), sender,
                                   sender_data_secret, {64}, kestrane::testing::system_random());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext.size(), b->ciphertext.size());
  // The 16-byte tag is added after padding, so it is taken off before testing for a multiple of
  // 64.
  EXPECT_EQ((a->ciphertext.size() - 16) % 64, 0u);
  SecretTree receiver(suite, encryption_secret, 2);
  EXPECT_TRUE(unprotect_private_message(suite, *a, context, receiver, sender_data_secret).has_value());
  // The second message goes through the in-place path with the same receiver, which shows that
  // padding is removed on both paths: exactly the 20 data bytes must come back.
  auto opened = unprotect_private_application(suite, PrivateMessageView::of(*b), context, receiver, sender_data_secret);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(bytes(opened->data()), Bytes(20, 1));
  EXPECT_TRUE(verify_application(*opened, *signer_verifier()).has_value());
}

TEST_F(Protection, PublicMessageTagAndSignature) {
  // Application data never goes out as a PublicMessage.
  auto application = protect_public_message(suite, signed_application(WireFormat::PublicMessage, {4, 5}), context,
                                            membership_key);
  ASSERT_FALSE(application.has_value());
  EXPECT_EQ(application.error().code, ErrorCode::Unsupported);

  FramedContent framed;
  framed.group_id = context.group_id;
  framed.epoch = context.epoch;
  framed.sender = Sender::member(0);
  framed.content = Proposal{Remove{1}};
  const auto content = sign_content(suite, WireFormat::PublicMessage, framed, context, signer.private_key).value();
  auto pub = protect_public_message(suite, content, context, membership_key);
  ASSERT_TRUE(pub.has_value());
  // The membership tag is checked while opening, so a wrong key stops the message before its
  // signature is looked at.
  auto wrong_key = unprotect_public_message(suite, *pub, context, Bytes(32, 0));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().code, ErrorCode::InvalidMembershipTag);
  auto opened = unprotect_public_message(suite, *pub, context, membership_key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(verify_content(suite, *opened, context, signer.public_key).has_value());
  auto other = suite.generate_signature_key_pair(kestrane::testing::system_random()).value();
  // The message opened correctly, yet another key pair's public key must not verify it. The tag
  // shows group membership and the signature shows which member, and neither check replaces the
  // other.
  auto bad = verify_content(suite, *opened, context, other.public_key);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidSignature);
  // Signed for one wire format, refused for the other.
  SecretTree tree(suite, encryption_secret, 2);
  EXPECT_FALSE(protect_private_message(suite, content, tree, sender_data_secret, {}, kestrane::testing::system_random()).has_value());
}

// The message is given neither a signature nor a membership tag. Expecting UnsupportedSender
// rather than InvalidMembershipTag therefore also fixes the order: the sender type is judged
// before the tag.
TEST_F(Protection, ExternalSendersAreRefused) {
  PublicMessage pub;
  pub.content.group_id = context.group_id;
  pub.content.epoch = context.epoch;
  pub.content.sender = {SenderType::External, 0};
  pub.content.content = Bytes{1};
  auto out = unprotect_public_message(suite, pub, context, membership_key);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ErrorCode::UnsupportedSender);
}

}  // namespace
}  // namespace rfc9420
